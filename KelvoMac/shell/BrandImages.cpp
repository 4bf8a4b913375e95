#include "KelvoMac/shell/BrandImages.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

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

}  // namespace kelvo
