#include "KelvoMac/shell/MacGlassInput.h"

#include <QPainter>
#include <QPainterPath>
#include <QPalette>

#include "KelvoMac/shell/BrandPalette.h"

namespace kelvo {

MacGlassInput::MacGlassInput(QWidget* parent) : QWidget(parent) {}

void MacGlassInput::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    constexpr qreal radius = 16;
    // The material: the window colour, slightly see-through over the canvas.
    QColor material = palette().color(QPalette::Base);
    material.setAlphaF((appearanceOf(*this) == Appearance::dark) ? 0.55 : 0.75);
    painter.setPen(Qt::NoPen);
    painter.setBrush(material);
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
    // A 1-point border drawn inside the shape, in the separator colour at half opacity.
    QColor separator = palette().color(QPalette::Mid);
    separator.setAlphaF(0.5);
    QPen pen(separator, 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
}

}  // namespace kelvo
