#include "KelvoMac/shell/ParticleTargets.h"

#include <cmath>

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>

#include "KelvoMac/shell/BrandImages.h"

namespace kelvo {

namespace {
constexpr int kPixelsPerPoint = 3;
constexpr double kPixelsPerUnit = 402;  // three pixels per point, 134 points per unit
}  // namespace

QString cancelLabelText() {
    return QStringLiteral("× Cancel");
}

QFont cancelLabelFont() {
    QFont font = QGuiApplication::font();
    font.setPixelSize(18);
    font.setWeight(QFont::DemiBold);
    return font;
}

std::vector<ParticlePoint> sampleParticleTargets(const QImage& source, int count) {
    std::vector<ParticlePoint> found;
    if (!source.isNull()) {
        const QImage image = source.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
        const double width = image.width();
        const double height = image.height();
        for (int i = 0; i < image.height(); ++i) {
            const uchar* row = image.constScanLine(i);
            for (int j = 0; j < image.width(); ++j) {
                if (row[4 * j + 3] > 100)
                    found.push_back({static_cast<float>((j + 0.5 - width / 2) / kPixelsPerUnit),
                                     static_cast<float>((i + 0.5 - height / 2) / kPixelsPerUnit)});
            }
        }
    }
    std::vector<ParticlePoint> targets(static_cast<std::size_t>(std::max(count, 0)), ParticlePoint{0, 0});
    if (found.empty() || count <= 0) return targets;
    // 353 shares no factor with the counts used, so each evenly spaced slot is taken once.
    const auto n = static_cast<std::uint64_t>(found.size());
    const auto c = static_cast<std::uint64_t>(count);
    for (std::uint64_t k = 0; k < c; ++k) targets[k] = found[n * ((353 * k) % c) / c];
    return targets;
}

std::vector<ParticlePoint> symbolParticleTargets(const QString& name, double pointHeight) {
    const auto size = brandImageSize(name);
    if (!size || size->height() <= 0) return sampleParticleTargets({}, kSymbolParticleCount);
    const double pointWidth = pointHeight * size->width() / size->height();
    const QSize pixels(static_cast<int>(std::ceil(kPixelsPerPoint * pointWidth)),
                       static_cast<int>(std::ceil(kPixelsPerPoint * pointHeight)));
    return sampleParticleTargets(brandImage(name, pixels).value_or(QImage()), kSymbolParticleCount);
}

std::vector<ParticlePoint> cancelLabelParticleTargets() {
    const QFont font = cancelLabelFont();
    const QSizeF textSize = QFontMetricsF(font).size(Qt::TextSingleLine, cancelLabelText());
    QImage image(static_cast<int>(std::ceil(kPixelsPerPoint * textSize.width())),
                 static_cast<int>(std::ceil(kPixelsPerPoint * textSize.height())), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return sampleParticleTargets({}, kCancelParticleCount);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.scale(kPixelsPerPoint, kPixelsPerPoint);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(QPointF(0, 0), textSize), Qt::AlignLeft | Qt::AlignTop, cancelLabelText());
    painter.end();
    return sampleParticleTargets(image, kCancelParticleCount);
}

}  // namespace kelvo
