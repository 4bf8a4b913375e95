#include "KelvoMac/shell/QRCodeDetector.h"

#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <ZXing/ReadBarcode.h>

#include "Platform/core/Errors.h"

namespace kelvo {

namespace {
struct Decoded {
    std::vector<std::string> texts;
    std::exception_ptr error;
};

Decoded decodeCatching(const QString& path) {
    Decoded decoded;
    try {
        decoded.texts = QRCodeDetector::decodeFile(path);
    } catch (...) {
        decoded.error = std::current_exception();
    }
    return decoded;
}
}  // namespace

std::vector<std::string> QRCodeDetector::decodeFile(const QString& path) {
    if (!QFileInfo(path).isFile()) {
        throw PlatformError(PlatformError::Domain::File, file::readNoSuchFile,
                            "The file couldn’t be opened because there is no such file.");
    }
    QImageReader reader(path);
    reader.setAllocationLimit(kAllocationLimitMB);
    reader.setAutoTransform(true);
    QImage image = reader.read();
    if (image.isNull()) {
        throw PlatformError(PlatformError::Domain::File, file::readUnknown,
                            "The file couldn’t be opened because it isn’t a readable image.");
    }
    image = image.convertToFormat(QImage::Format_Grayscale8);
    const ZXing::ImageView view(image.constBits(), image.width(), image.height(), ZXing::ImageFormat::Lum,
                                static_cast<int>(image.bytesPerLine()));
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    hints.setTryRotate(true);
    const ZXing::Results results = ZXing::ReadBarcodes(view, hints);
    std::vector<std::string> texts;
    for (const ZXing::Result& result : results) {
        if (!result.isValid()) continue;
        std::string text = result.text();
        if (!text.empty()) texts.push_back(std::move(text));
    }
    return texts;
}

std::string QRCodeDetector::single(const std::vector<std::string>& texts) {
    if (texts.empty()) throw KelvoError("No QR code found.");
    if (texts.size() > 1) throw KelvoError("Choose an image with one QR code.");
    return texts.front();
}

QCoro::Task<std::string> QRCodeDetector::detect(QString path) {
    const Decoded decoded = co_await QtConcurrent::run(decodeCatching, path);
    if (decoded.error) std::rethrow_exception(decoded.error);
    co_return single(decoded.texts);
}

}  // namespace kelvo
