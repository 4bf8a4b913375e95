#include "KelvoMac/shell/BrandColor.h"

#include <QPalette>
#include <QWidget>

namespace kelvo {

Appearance appearanceOf(const QPalette& palette) {
    const int window = palette.color(QPalette::Window).lightness();
    const int text = palette.color(QPalette::WindowText).lightness();
    return window < text ? Appearance::dark : Appearance::light;
}

Appearance appearanceOf(const QWidget& widget) {
    return appearanceOf(widget.palette());
}

}  // namespace kelvo
