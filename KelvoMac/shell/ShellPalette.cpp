#include "KelvoMac/shell/ShellPalette.h"

#include <QApplication>
#include <QPalette>
#include <QWidget>

namespace kelvo {

bool ShellPalette::isDark(const QWidget* widget) {
    const QPalette palette = widget ? widget->palette() : QApplication::palette();
    return palette.color(QPalette::Window).lightness() < 128;
}

}  // namespace kelvo
