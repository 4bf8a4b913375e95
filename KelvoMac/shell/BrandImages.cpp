#include "KelvoMac/shell/BrandImages.h"

#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <QWidget>

namespace kelvo {

namespace {
QString pathOf(const QString& name) {
    return QStringLiteral(":/kelvo/images/") + name + QStringLiteral(".svg");
}
}  // namespace

bool hasBrandImage(const QString& name) {
    return QFile::exists(pathOf(name));
}

std::optional<QSizeF> brandImageSize(const QString& name) {
    if (!hasBrandImage(name)) return std::nullopt;
    QSvgRenderer renderer(pathOf(name));
    if (!renderer.isValid()) return std::nullopt;
    return renderer.viewBoxF().size();
}

std::optional<QImage> brandImage(const QString& name, QSize pixels) {
    if (pixels.isEmpty() || !hasBrandImage(name)) return std::nullopt;
    QSvgRenderer renderer(pathOf(name));
    if (!renderer.isValid()) return std::nullopt;
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(pixels)));
    return image;
}

QPixmap roundedBrandMark(const QWidget* widget, int side, qreal radius) {
    const qreal ratio = widget->devicePixelRatioF();
    const int pixels = qRound(side * ratio);
    QPixmap canvas(pixels, pixels);
    canvas.setDevicePixelRatio(ratio);
    canvas.fill(Qt::transparent);
    const std::optional<QImage> mark = brandImage(QStringLiteral("BrandMark"), QSize(pixels, pixels));
    if (!mark) return canvas;
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, side, side), radius, radius);
    painter.setClipPath(clip);
    painter.drawImage(QRectF(0, 0, side, side), *mark);
    return canvas;
}

}  // namespace kelvo
