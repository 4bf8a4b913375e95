// Pairing invitations as QR codes in the brand's look: navy modules (#0B2D4B) on white, eight
// pixels per module, a 32-pixel margin and the brand mark in a white square at the centre.
// Error correction is at its highest level so the covered centre still reads.
#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QImage>

namespace kelvo {

// The code of `bytes` with `centre` (or the "BrandMark" artwork) in the middle, or a null image
// when no code or no mark can be made. Throws KelvoError when the bytes are too long for any
// QR code.
QImage brandedQRImage(const QByteArray& bytes, const std::optional<QImage>& centre = std::nullopt);

// As above with the mark drawn by `drawMark` into a square of the given side in pixels (nothing
// when the mark is unavailable). For tests of the missing artwork.
using BrandMarkRenderer = std::function<std::optional<QImage>(int side)>;
QImage brandedQRImage(const QByteArray& bytes, const std::optional<QImage>& centre, const BrandMarkRenderer& drawMark);

}  // namespace kelvo
