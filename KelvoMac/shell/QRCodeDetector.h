// Reads the QR code of an image file the user imports. Decoding runs on a worker thread, so a
// large or odd image never freezes the window.
#pragma once

#include <QString>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace kelvo {

class QRCodeDetector {
public:
    // Images whose decoded pixels would need more memory than this are refused unread.
    static constexpr int kAllocationLimitMB = 256;

    // The texts of every QR code in the image, in the decoder's order; codes without text are
    // skipped. Throws PlatformError (file code 256 or 260) when the file is not a readable image.
    // Blocking; any thread.
    static std::vector<std::string> decodeFile(const QString& path);

    // The one text among `texts`; KelvoError "No QR code found." or "Choose an image with one QR
    // code." otherwise.
    static std::string single(const std::vector<std::string>& texts);

    // detectQRCode: decodes on a worker thread and returns the one QR text of the image.
    static QCoro::Task<std::string> detect(QString path);
};

}  // namespace kelvo
