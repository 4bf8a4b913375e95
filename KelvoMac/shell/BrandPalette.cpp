#include "KelvoMac/shell/BrandPalette.h"

namespace kelvo::BrandPalette {

namespace {
QColor hex(QRgb rgb) {
    return QColor::fromRgb(rgb);
}
}  // namespace

// Function-local statics: made once, safely under concurrent first use.
const BrandColor& accent() {
    static const BrandColor color(hex(0x0075A9), hex(0x4FC3F7));
    return color;
}
const BrandColor& ink() {
    static const BrandColor color(hex(0x111111), hex(0xF5F5F5));
    return color;
}
const BrandColor& secondaryInk() {
    static const BrandColor color(hex(0x595959), hex(0xA5A5A5));
    return color;
}
const BrandColor& caution() {
    static const BrandColor color(hex(0x93500C), hex(0xFFC179));
    return color;
}
const BrandColor& canvas() {
    static const BrandColor color(hex(0xFFFFFF), hex(0x000000));
    return color;
}
const BrandColor& canvasCard() {
    static const BrandColor color(hex(0xF4F4F5), hex(0x1C1C1E));
    return color;
}
const BrandColor& canvasCardBorder() {
    static const BrandColor color(hex(0xD9D9DE), hex(0x3A3A3C));
    return color;
}
const BrandColor& failureText() {
    static const BrandColor color(hex(0xC62828), hex(0xFF6B6B));
    return color;
}
// Equal in value to canvas() but its own colour: the background's glow may change apart from it.
const BrandColor& canvasGlow() {
    static const BrandColor color(hex(0xFFFFFF), hex(0x000000));
    return color;
}
const BrandColor& actionTint() {
    static const BrandColor color(hex(0x4FC3F7));
    return color;
}
const BrandColor& actionLabel() {
    static const BrandColor color(hex(0x000000));
    return color;
}

}  // namespace kelvo::BrandPalette
