#include "KelvoMac/shell/OrbSymbolLayer.h"

#include <cmath>

#include <QPainter>

#include "KelvoMac/shell/BrandImages.h"
#include "KelvoMac/shell/BrandPalette.h"
#include "KelvoMac/shell/ParticleTargets.h"

namespace kelvo {

namespace {
constexpr double kDesignWidth = 268;
constexpr QPointF kSymbolCentre(134, 134);  // 32 points above the design centre
constexpr QPointF kLabelCentre(134, 266);   // 100 points below it
}  // namespace

OrbSymbolLayer::OrbSymbolLayer(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
}

void OrbSymbolLayer::setOpacities(const OrbOpacities& opacities) {
    if (opacities == opacities_) return;
    opacities_ = opacities;
    update();
}

void OrbSymbolLayer::paintSymbol(QPainter& painter, const char* name, double pointHeight, double opacity,
                                 const QColor& color) {
    if (opacity <= 0) return;
    const auto size = brandImageSize(QLatin1String(name));
    if (!size || size->height() <= 0) return;
    const QSizeF points(pointHeight * size->width() / size->height(), pointHeight);
    // The artwork is white; tint it with the accent at the painter's pixel density.
    const double scale = painter.worldTransform().m11() * devicePixelRatioF();
    const QSize pixels(static_cast<int>(std::ceil(points.width() * scale)),
                       static_cast<int>(std::ceil(points.height() * scale)));
    auto image = brandImage(QLatin1String(name), pixels);
    if (!image) return;
    QPainter tint(&*image);
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    tint.fillRect(image->rect(), color);
    tint.end();
    painter.setOpacity(opacity);
    painter.drawImage(QRectF(kSymbolCentre - QPointF(points.width() / 2, points.height() / 2), points), *image);
}

void OrbSymbolLayer::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
    // Everything is laid out in the 268 x 332 design space, scaled to the widget's width.
    const double k = width() / kDesignWidth;
    painter.scale(k, k);
    const QColor accent = BrandPalette::accent().resolved(*this);

    paintSymbol(painter, kPowerSymbol, kPowerSymbolPoints, opacities_.power, accent);
    paintSymbol(painter, kShieldSymbol, kShieldSymbolPoints, opacities_.shield, accent);

    if (opacities_.cancelLabelPresent && opacities_.cancelLabel > 0) {
        painter.setOpacity(opacities_.cancelLabel);
        painter.setFont(cancelLabelFont());
        painter.setPen(accent);
        const QRectF box(kLabelCentre - QPointF(80, 14), QSizeF(160, 28));
        painter.drawText(box, Qt::AlignCenter, cancelLabelText());
    }
}

}  // namespace kelvo
