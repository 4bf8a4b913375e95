#include "KelvoMac/shell/MacPairingVerificationCard.h"

#include <QEvent>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "KelvoMac/shell/BrandImages.h"
#include "KelvoMac/shell/BrandPalette.h"
#include "KelvoMac/shell/ShellText.h"
#include "KelvoMac/shell/WidgetColors.h"

namespace kelvo {

namespace {}  // namespace

MacPairingVerificationCard::MacPairingVerificationCard(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("pairingVerificationCard"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(32, 32, 32, 32);
    outer->addStretch(1);
    auto* stack = new QVBoxLayout;
    stack->setSpacing(22);

    mark_ = new QLabel(this);
    mark_->setObjectName(QStringLiteral("BrandMark"));
    mark_->setFixedSize(64, 64);
    code_ = new QLabel(this);
    code_->setObjectName(QStringLiteral("pairingVerificationCode"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(ShellText::font(TextStyle::largeTitle).pointSizeF());
    code_->setFont(mono);
    code_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    code_->setAlignment(Qt::AlignCenter);
    instruction_ = new QLabel(QStringLiteral("Approve this code on your other device."), this);
    instruction_->setAlignment(Qt::AlignCenter);
    progress_ = new QProgressBar(this);
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(120, 8);
    notice_ = new QLabel(this);
    notice_->setObjectName(QStringLiteral("pairingNotice"));
    notice_->setFont(ShellText::font(TextStyle::footnote));
    notice_->setAlignment(Qt::AlignCenter);
    notice_->setWordWrap(true);
    // A wrapped label needs a width of its own inside a centred stack.
    notice_->setMinimumWidth(360);
    notice_->setMaximumWidth(440);
    notice_->hide();
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setObjectName(QStringLiteral("cancelPairingButton"));
    cancel_->setFlat(true);
    cancel_->setCursor(Qt::PointingHandCursor);
    cancel_->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 10px 16px; }"));

    for (QWidget* w : std::initializer_list<QWidget*>{mark_, code_, instruction_, progress_, notice_, cancel_}) {
        stack->addWidget(w, 0, Qt::AlignHCenter);
    }
    outer->addLayout(stack);
    outer->addStretch(1);

    connect(cancel_, &QPushButton::clicked, this, &MacPairingVerificationCard::cancelRequested);
    setFocusPolicy(Qt::StrongFocus);
    ShellText::setColor(code_, BrandPalette::ink());
    ShellText::setColor(instruction_, BrandPalette::secondaryInk());
    ShellText::setColor(notice_, BrandPalette::ink());
    WidgetColors::set(cancel_, {QPalette::ButtonText}, BrandPalette::secondaryInk());
    restyle();
}

void MacPairingVerificationCard::setCode(const QString& code) {
    code_->setText(code);
}

void MacPairingVerificationCard::setNotice(const std::optional<std::string>& notice) {
    notice_->setText(ShellText::qt(notice));
    notice_->setVisible(notice.has_value());
}

void MacPairingVerificationCard::keyPressEvent(QKeyEvent* event) {
    // Escape is the cancel action of the card.
    if (event->key() == Qt::Key_Escape) {
        cancel_->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MacPairingVerificationCard::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) restyle();
    QWidget::changeEvent(event);
}

void MacPairingVerificationCard::restyle() {
    mark_->setPixmap(roundedBrandMark(this, 64, 16));
}

}  // namespace kelvo
