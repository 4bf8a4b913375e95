#include "KelvoMac/shell/BrandWordmark.h"

#include <cmath>

#include <QPainter>
#include <QSvgRenderer>

namespace kelvo {

namespace {
constexpr double kSidePadding = 8;
}  // namespace

BrandWordmark::BrandWordmark(double width, QWidget* parent) : QWidget(parent), width_(width) {
    setAccessibleName(QStringLiteral("Brindle VPN"));
    setFixedSize(sizeHint());
}

void BrandWordmark::setWidth(double width) {
    if (width == width_) return;
    width_ = width;
    setFixedSize(sizeHint());
    update();
}

QString BrandWordmark::imageName() const {
    return width_ == 240 ? QStringLiteral("BrandWordmarkSetup") : QStringLiteral("BrandWordmarkHeader");
}

QSizeF BrandWordmark::imageFrame() const {
    return {width_, std::ceil(width_ * 728 / 2160)};
}

QSize BrandWordmark::sizeHint() const {
    const QSizeF frame = imageFrame();
    return {static_cast<int>(std::ceil(frame.width() + 2 * kSidePadding)), static_cast<int>(frame.height())};
}

void BrandWordmark::paintEvent(QPaintEvent*) {
    QSvgRenderer renderer(QStringLiteral(":/kelvo/images/") + imageName() + QStringLiteral(".svg"));
    if (!renderer.isValid()) return;
    // Fit the artwork into its frame keeping its aspect ratio, centred.
    const QSizeF frame = imageFrame();
    QSizeF art = renderer.viewBoxF().size();
    art.scale(frame, Qt::KeepAspectRatio);
    const QPointF origin((width() - art.width()) / 2, (height() - art.height()) / 2);
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    renderer.render(&painter, QRectF(origin, art));
}

}  // namespace kelvo
