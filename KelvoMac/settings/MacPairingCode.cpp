/*
 * Shows the add-device sheet, which turns a snapshot of a pairing window into a QR code that
 * another device can scan. The dialog holds three stacked pages: the code, an error line and a
 * busy bar. refresh() chooses the page from image_ and error_, and shows the busy bar while
 * neither is set. showEvent defers loadCode() with a zero-delay timer so the busy bar can paint
 * first, and loaded_ makes sure only one load ever runs. The sheet only closes by rejecting,
 * through Done or Escape.
 */
#include "KelvoMac/settings/MacPairingCode.h"

#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "KelvoMac/shell/BrandedQRImage.h"
#include "KelvoMac/shell/MacActionStyle.h"
#include "KelvoMac/shell/MacCanvas.h"
#include "KelvoMac/shell/ShellText.h"
#include "Platform/core/Clock.h"

namespace kelvo {

namespace {
// This is the only error text; every kind of failure in loadCode() ends up showing it.
const QString kLoadFailed = QStringLiteral("Couldn’t load code. Try again.");
// The white card is 320 pixels square, and kCodePadding is taken off each side, so the image gets
// 320 − 2 × 20 = 280 pixels.
constexpr int kCodeSide = 320;
constexpr int kCodePadding = 20;
}  // namespace

MacPairingCode::MacPairingCode(PairingWindowStatus window, std::optional<DeploymentConfiguration> expected,
                               const Clock& clock, QWidget* parent)
    : QDialog(parent), window_(std::move(window)), expected_(std::move(expected)), clock_(clock) {
    setObjectName(QStringLiteral("pairingCodeSheet"));
    setWindowTitle(QStringLiteral("Add device"));
    setFixedSize(kSize);
    setWindowModality(Qt::WindowModal);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* canvas = new MacCanvas(this);
    outer->addWidget(canvas);

    auto* column = new QVBoxLayout(canvas);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(24);
    auto* title = new QLabel(QStringLiteral("Add device"), canvas);
    title->setObjectName(QStringLiteral("pairingCodeTitle"));
    title->setFont(ShellText::font(TextStyle::title3, QFont::Bold));
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);

    auto* body = new QWidget(canvas);
    // The pages are added in this order: code at index 0, error at index 1 and busy bar at index
    // 2. refresh() depends on index 2 being the busy bar.
    states_ = new QStackedLayout(body);

    // The code: 320 × 320 with 20 of padding on a white rounded card, then its caption.
    codePage_ = new QWidget(body);
    auto* codeLayout = new QVBoxLayout(codePage_);
    codeLayout->setContentsMargins(0, 0, 0, 0);
    codeLayout->setSpacing(24);
    codeView_ = new QLabel(codePage_);
    codeView_->setObjectName(QStringLiteral("pairingCodeImage"));
    codeView_->setFixedSize(kCodeSide, kCodeSide);
    codeView_->setAlignment(Qt::AlignCenter);
    codeView_->setContentsMargins(kCodePadding, kCodePadding, kCodePadding, kCodePadding);
    codeView_->setStyleSheet(QStringLiteral("#pairingCodeImage { background: white; border-radius: 20px; }"));
    codeView_->setAccessibleName(QString());  // decorative: the caption says what it is
    auto* caption = new QLabel(QStringLiteral("Scan on your other device"), codePage_);
    caption->setObjectName(QStringLiteral("pairingCodeCaption"));
    caption->setAlignment(Qt::AlignCenter);
    codeLayout->addWidget(codeView_, 0, Qt::AlignHCenter);
    codeLayout->addWidget(caption);
    states_->addWidget(codePage_);

    errorLabel_ = new QLabel(body);
    errorLabel_->setObjectName(QStringLiteral("pairingCodeError"));
    errorLabel_->setAlignment(Qt::AlignCenter);
    errorLabel_->setWordWrap(true);
    states_->addWidget(errorLabel_);

    auto* spinnerPage = new QWidget(body);
    auto* spinnerLayout = new QVBoxLayout(spinnerPage);
    spinner_ = new QProgressBar(spinnerPage);
    spinner_->setObjectName(QStringLiteral("pairingCodeSpinner"));
    // A range of 0 to 0 makes QProgressBar an indeterminate busy indicator rather than a
    // percentage.
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(64, 6);
    spinnerLayout->addWidget(spinner_, 0, Qt::AlignCenter);
    states_->addWidget(spinnerPage);
    column->addWidget(body, 1);

    done_ = new QPushButton(QStringLiteral("Done"), canvas);
    done_->setObjectName(QStringLiteral("pairingCodeDoneButton"));
    // Turning off auto-default means Return does not press Done just because the button has focus.
    done_->setAutoDefault(false);
    MacPrimaryAction::apply(done_);
    // Done and Escape both end the dialog as rejected, so callers never see an accepted result.
    connect(done_, &QPushButton::clicked, this, &QDialog::reject);
    column->addWidget(done_, 0, Qt::AlignHCenter);
    // Escape closes the sheet like "Done" (QDialog's own reject on Escape).
    refresh();
}

void MacPairingCode::showEvent(QShowEvent* event) {
    // The base handler runs first. The load is then queued, not called here, so the busy page is
    // on screen before the possibly slow build.
    QDialog::showEvent(event);
    // The sheet's one load, once the sheet is up so the spinner can show meanwhile.
    if (!loaded_) QTimer::singleShot(0, this, [this] { loadCode(); });
}

void MacPairingCode::loadCode() {
    // This guard makes a second call, direct or from a later show, do nothing, even when the first
    // call failed.
    if (loaded_) return;
    loaded_ = true;
    // The time is read once, and the invitation is checked against that single instant.
    const double now = clock_.now();
    try {
        // pairingPayload and encode report refusals by throwing; the catch below turns every one
        // of them into kLoadFailed.
        const PairingInvitation invitation = window_.pairingPayload(expected_, now);
        const std::string text = invitation.encode();
        const QByteArray bytes = QByteArray::fromStdString(text);
        const QImage drawn = brandedQRImage(bytes);
        // A null image counts as a failure. codeText_ is set only together with image_, so it
        // stays empty whenever the error is shown.
        if (!drawn.isNull()) {
            image_ = drawn;
            codeText_ = bytes;
        } else {
            error_ = kLoadFailed;
        }
    } catch (const std::exception&) {
        // Every refusal (closed window, missing identity, expiry, encoding, drawing) reads alike.
        error_ = kLoadFailed;
    }
    // The page is switched only after image_ or error_ has been set, so the busy bar is replaced
    // exactly once.
    refresh();
}

void MacPairingCode::refresh() {
    // At most one of image_ and error_ is ever set, so their order only matters for the case where
    // neither is set.
    if (image_) {
        // Drawn without smoothing, so every module stays crisp at any scale.
        const int side = kCodeSide - 2 * kCodePadding;
        // The image is scaled to 280 × 280 with nearest-neighbour sampling, and KeepAspectRatio
        // keeps a square code square.
        codeView_->setPixmap(
            QPixmap::fromImage(image_->scaled(side, side, Qt::KeepAspectRatio, Qt::FastTransformation)));
        states_->setCurrentWidget(codePage_);
    } else if (error_) {
        errorLabel_->setText(*error_);
        states_->setCurrentWidget(errorLabel_);
    } else {
        // Before the load, or while it runs, neither value is set, so the busy page at index 2 is
        // shown.
        states_->setCurrentIndex(2);
    }
}

}  // namespace kelvo
