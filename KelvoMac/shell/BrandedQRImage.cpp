#include "KelvoMac/shell/BrandedQRImage.h"

#include <cerrno>
#include <cmath>
#include <memory>

#include <qrencode.h>

#include <QPainter>

#include "KelvoMac/shell/BrandImages.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {

constexpr QRgb kNavy = qRgb(11, 45, 75);
constexpr int kModulePixels = 8;
constexpr int kMargin = 32;

struct QRcodeDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

// One pixel per module, no quiet zone: the white margin around the drawn code is the quiet zone
// (four modules at eight pixels each).
QImage moduleImage(const QByteArray& bytes) {
    errno = 0;
    std::unique_ptr<QRcode, QRcodeDeleter> code(QRcode_encodeData(
        static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_H));
    if (!code) {
        if (errno == ERANGE) throw KelvoError("This code is too long to show as a QR code.");
        return {};
    }
    const int n = code->width;
    QImage image(n, n, QImage::Format_RGB32);
    for (int y = 0; y < n; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < n; ++x) row[x] = (code->data[y * n + x] & 1) ? kNavy : qRgb(255, 255, 255);
    }
    return image;
}

}  // namespace

QImage brandedQRImage(const QByteArray& bytes, const std::optional<QImage>& centre, const BrandMarkRenderer& drawMark) {
    if (bytes.isEmpty()) return {};
    const QImage modules = moduleImage(bytes);
    if (modules.isNull()) return {};
    const int n = modules.width();
    const int s = kModulePixels * n + 2 * kMargin;

    QImage output(s, s, QImage::Format_ARGB32_Premultiplied);
    output.fill(Qt::white);
    QPainter painter(&output);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);  // sharp module edges
    painter.drawImage(QRect(kMargin, kMargin, kModulePixels * n, kModulePixels * n), modules);

    const double m = 0.14 * s;
    const double o = (s - m) / 2;
    const double pad = 0.025 * s;
    const int side = static_cast<int>(std::lround(m));
    std::optional<QImage> mark = centre && !centre->isNull() ? centre : drawMark(side);
    if (!mark || mark->isNull()) return {};  // no code without its mark

    painter.fillRect(QRectF(o - pad, o - pad, m + 2 * pad, m + 2 * pad), Qt::white);
    painter.setRenderHints(QPainter::SmoothPixmapTransform | QPainter::Antialiasing);
    painter.drawImage(QRectF(o, o, m, m), *mark);
    painter.end();
    return output;
}

QImage brandedQRImage(const QByteArray& bytes, const std::optional<QImage>& centre) {
    return brandedQRImage(bytes, centre, [](int side) {
        return brandImage(QStringLiteral("BrandMark"), {side, side});
    });
}

}  // namespace kelvo
