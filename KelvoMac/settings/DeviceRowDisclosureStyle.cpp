/*
 * Collapsible row: a clickable header with a painted chevron above an indented content frame shown
 * only when expanded. DeviceRowDisclosureStyle reparents the given label into a DisclosureHeader
 * and the content into the frame. A header click toggles the state, which shows or hides the frame
 * at once and animates the chevron over 200 ms to 90 or 0 degrees, each step repainting the
 * header.
 */
#include "KelvoMac/settings/DeviceRowDisclosureStyle.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>

namespace kelvo {

namespace {
// The chevron's margin width, from which the label's inset and the header's minimum height are
// derived.
constexpr int kChevronSide = 12;
}

DisclosureHeader::DisclosureHeader(QWidget* label, QWidget* parent) : QAbstractButton(parent) {
    setCheckable(false);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* layout = new QHBoxLayout(this);
    // The chevron is painted in the left margin, so the label starts after it.
    layout->setContentsMargins(kChevronSide + 8, 0, 0, 0);
    layout->setSpacing(0);
    label->setParent(this);
    // Clicks anywhere on the line reach the button, also on the label's texts.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(label, 1);
}

void DisclosureHeader::setChevronAngle(qreal degrees) {
    angle_ = degrees;
    update();
}

QSize DisclosureHeader::sizeHint() const {
    const QSize inner = layout() ? layout()->sizeHint() : QSize();
    // The height is at least kChevronSide + 4, which is 16, so the chevron fits beside a short
    // label.
    return {inner.width(), std::max(inner.height(), kChevronSide + 4)};
}

void DisclosureHeader::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The origin moves to the centre of the chevron margin, so rotation turns the chevron about
    // its middle. At 0 degrees the path points right, and at 90 it points down.
    painter.translate(kChevronSide / 2.0, height() / 2.0);
    painter.rotate(angle_);
    QPainterPath chevron;
    chevron.moveTo(-2.5, -5);
    chevron.lineTo(2.5, 0);
    chevron.lineTo(-2.5, 5);
    // Uses the disabled palette group's text colour when the header is disabled, so the chevron
    // greys with it.
    QPen pen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText), 1.8);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.drawPath(chevron);
}

DeviceRowDisclosureStyle::DeviceRowDisclosureStyle(QWidget* label, QWidget* content, QWidget* parent)
    : QWidget(parent), content_(content) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    header_ = new DisclosureHeader(label, this);
    header_->setAccessibleDescription(QStringLiteral("Collapsed"));
    layout->addWidget(header_);
    contentFrame_ = new QWidget(this);
    auto* contentLayout = new QVBoxLayout(contentFrame_);
    // The 20-pixel indent equals the header's label inset of kChevronSide + 8, so content lines up
    // under the label.
    contentLayout->setContentsMargins(20, 0, 0, 0);
    content->setParent(contentFrame_);
    contentLayout->addWidget(content);
    contentFrame_->hide();
    layout->addWidget(contentFrame_);

    turn_ = new QVariantAnimation(this);
    turn_->setDuration(200);
    turn_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(turn_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { header_->setChevronAngle(value.toReal()); });
    connect(header_, &QAbstractButton::clicked, this, [this] { setExpanded(!expanded_); });
}

void DeviceRowDisclosureStyle::setExpanded(bool expanded) {
    // Repeating the current state does nothing, so the animation is not restarted.
    if (expanded == expanded_) return;
    expanded_ = expanded;
    header_->setAccessibleDescription(expanded ? QStringLiteral("Expanded") : QStringLiteral("Collapsed"));
    contentFrame_->setVisible(expanded);
    turn_->stop();
    // Starting from the current angle lets a toggle during an animation turn back smoothly instead
    // of jumping.
    turn_->setStartValue(header_->chevronAngle());
    turn_->setEndValue(expanded ? 90.0 : 0.0);
    turn_->start();
}

}  // namespace kelvo
