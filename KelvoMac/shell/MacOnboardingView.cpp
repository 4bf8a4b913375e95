#include "KelvoMac/shell/MacOnboardingView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "KelvoMac/shell/BrandPalette.h"
#include "KelvoMac/shell/BrandWordmark.h"
#include "KelvoMac/shell/MacActionStyle.h"
#include "KelvoMac/shell/MacGlassInput.h"
#include "KelvoMac/shell/ShellSymbol.h"
#include "KelvoMac/shell/ShellText.h"
#include "KelvoMac/shell/WidgetColors.h"

namespace kelvo {

namespace {
QProgressBar* smallSpinner(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setRange(0, 0);  // indeterminate
    bar->setTextVisible(false);
    bar->setFixedSize(64, 6);
    bar->hide();
    return bar;
}
}  // namespace

MacOnboardingView::MacOnboardingView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("onboarding"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 24);
    outer->setSpacing(6);
    outer->addStretch(1);

    // The column: at most 500 wide, 40 of padding, 28 between its parts.
    auto* column = new QWidget(this);
    column->setMaximumWidth(500);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(40, 40, 40, 40);
    columnLayout->setSpacing(28);

    auto* heading = new QVBoxLayout;
    heading->setSpacing(16);
    wordmark_ = new BrandWordmark(240, column);
    title_ = new QLabel(QStringLiteral("Add your computer"), column);
    title_->setObjectName(QStringLiteral("onboardingTitle"));
    title_->setFont(ShellText::sized(32, QFont::DemiBold, -0.8));
    title_->setAlignment(Qt::AlignCenter);
    subtitle_ = new QLabel(QStringLiteral("Open your setup link or import a QR code."), column);
    subtitle_->setObjectName(QStringLiteral("onboardingSubtitle"));
    subtitle_->setAlignment(Qt::AlignCenter);
    subtitle_->setWordWrap(true);
    heading->addWidget(wordmark_, 0, Qt::AlignHCenter);
    heading->addWidget(title_);
    heading->addWidget(subtitle_);
    columnLayout->addLayout(heading);

    group_ = new MacGlassGroup(column);
    auto* groupLayout = new QVBoxLayout(group_);
    groupLayout->setContentsMargins(0, 0, 0, 0);
    groupLayout->setSpacing(16);
    auto* inputRow = new MacGlassInput(group_);
    auto* inputLayout = new QHBoxLayout(inputRow);
    inputLayout->setContentsMargins(10, 10, 10, 10);
    inputLayout->setSpacing(10);
    linkSymbol_ = new QLabel(inputRow);
    linkSymbol_->setFixedSize(18, 18);
    field_ = new QLineEdit(inputRow);
    field_->setObjectName(QStringLiteral("setupCode"));
    field_->setPlaceholderText(QStringLiteral("Setup link or code"));
    field_->setAccessibleName(QStringLiteral("Setup link or code"));
    field_->setFrame(false);
    field_->setAttribute(Qt::WA_MacShowFocusRect, false);
    field_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    continue_ = new QPushButton(inputRow);
    continue_->setObjectName(QStringLiteral("continueButton"));
    continue_->setAccessibleName(QStringLiteral("Continue"));
    continue_->setToolTip(QStringLiteral("Continue"));
    continue_->setFixedSize(28, 28);
    continue_->setIconSize(QSize(16, 16));
    MacPrimaryAction::apply(continue_);
    inputLayout->addWidget(linkSymbol_);
    inputLayout->addWidget(field_, 1);
    inputLayout->addWidget(continue_);
    groupLayout->addWidget(inputRow);

    import_ = new QPushButton(QStringLiteral("Import QR code"), group_);
    import_->setObjectName(QStringLiteral("importQRCode"));
    import_->setIconSize(QSize(16, 16));
    import_->setMinimumWidth(170);
    MacSecondaryAction::apply(import_, MacControlSize::large);
    auto* importRow = new QHBoxLayout;
    importRow->setSpacing(12);
    importRow->addStretch(1);
    importRow->addWidget(import_);
    importRow->addStretch(1);
    groupLayout->addLayout(importRow);
    columnLayout->addWidget(group_);

    notice_ = new QLabel(column);
    notice_->setObjectName(QStringLiteral("pairingNotice"));
    notice_->setFont(ShellText::font(TextStyle::callout));
    notice_->setAlignment(Qt::AlignCenter);
    notice_->setWordWrap(true);
    notice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    notice_->hide();
    columnLayout->addWidget(notice_);
    progress_ = smallSpinner(column);
    progress_->setObjectName(QStringLiteral("submitProgress"));
    columnLayout->addWidget(progress_, 0, Qt::AlignHCenter);

    outer->addWidget(column, 0, Qt::AlignHCenter);
    outer->addStretch(1);

    // The recovery entry at the bottom of the window.
    recoverQuestion_ = new QLabel(QStringLiteral("Need to recover access?"), this);
    recoverQuestion_->setFont(ShellText::font(TextStyle::callout));
    recoverQuestion_->setAlignment(Qt::AlignCenter);
    recover_ = new QPushButton(QStringLiteral("Sign in with AWS"), this);
    recover_->setObjectName(QStringLiteral("recoverAWSButton"));
    recover_->setFlat(true);
    recover_->setCursor(Qt::PointingHandCursor);
    recover_->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 6px 4px; }"));
    recoverProgress_ = smallSpinner(this);
    recoverProgress_->setObjectName(QStringLiteral("recoveryProgress"));
    outer->addWidget(recoverQuestion_, 0, Qt::AlignHCenter);
    outer->addWidget(recover_, 0, Qt::AlignHCenter);
    outer->addWidget(recoverProgress_, 0, Qt::AlignHCenter);

    connect(field_, &QLineEdit::returnPressed, this, [this] { Q_EMIT submitRequested(field_->text()); });
    connect(field_, &QLineEdit::textChanged, this, &MacOnboardingView::updateContinue);
    connect(continue_, &QPushButton::clicked, this, [this] { Q_EMIT submitRequested(field_->text()); });
    connect(import_, &QPushButton::clicked, this, &MacOnboardingView::importRequested);
    connect(recover_, &QPushButton::clicked, this, &MacOnboardingView::recoverRequested);
    updateContinue();
    ShellText::setColor(title_, BrandPalette::ink());
    for (QLabel* label : {subtitle_, notice_, recoverQuestion_})
        ShellText::setColor(label, BrandPalette::secondaryInk());
    WidgetColors::set(recover_, {QPalette::ButtonText}, BrandPalette::accent());
    restyle();
}

QString MacOnboardingView::code() const {
    return field_->text();
}

void MacOnboardingView::setCode(const QString& code) {
    if (field_->text() != code) field_->setText(code);
}

void MacOnboardingView::setSubmitting(bool submitting) {
    group_->setEnabled(!submitting);
    progress_->setVisible(submitting);
}

void MacOnboardingView::setPairingNotice(const std::optional<std::string>& notice) {
    notice_->setText(ShellText::qt(notice));
    notice_->setVisible(notice.has_value());
}

void MacOnboardingView::setRecoveryBusy(bool busy) {
    recover_->setEnabled(!busy);
    recoverProgress_->setVisible(busy);
}

void MacOnboardingView::updateContinue() {
    continue_->setEnabled(!field_->text().trimmed().isEmpty());
}

void MacOnboardingView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) restyle();
    QWidget::changeEvent(event);
}

void MacOnboardingView::restyle() {
    // The symbols are drawn in the appearance's colours; the texts follow it by themselves.
    const QColor ink = BrandPalette::ink().resolved(*this);
    const QColor secondary = BrandPalette::secondaryInk().resolved(*this);
    linkSymbol_->setPixmap(ShellSymbol::pixmap(QStringLiteral("link"), secondary, 18, devicePixelRatioF()));
    continue_->setIcon(ShellSymbol::icon(QStringLiteral("arrow.up"), Qt::black, 16));
    import_->setIcon(ShellSymbol::icon(QStringLiteral("qrcode"), ink, 16));
}

}  // namespace kelvo
