// The window's colours, light and dark, resolved for a widget's current appearance.
#pragma once

#include <QColor>

class QWidget;

namespace kelvo {

class ShellPalette {
public:
    // A widget is dark when its palette's window colour is dark: that follows the desktop's theme
    // and an application palette set by the user.
    static bool isDark(const QWidget* widget);

    static QColor accent(const QWidget* w) { return pick(w, 0x0075A9, 0x4FC3F7); }
    static QColor ink(const QWidget* w) { return pick(w, 0x111111, 0xF5F5F5); }
    static QColor secondaryInk(const QWidget* w) { return pick(w, 0x595959, 0xA5A5A5); }
    static QColor caution(const QWidget* w) { return pick(w, 0x93500C, 0xFFC179); }
    static QColor canvas(const QWidget* w) { return pick(w, 0xFFFFFF, 0x000000); }
    static QColor canvasGlow(const QWidget* w) { return pick(w, 0xFFFFFF, 0x000000); }
    static QColor actionTint() { return QColor::fromRgb(0x4FC3F7u); }
    static QColor actionLabel() { return QColor::fromRgb(0x000000u); }

private:
    static QColor pick(const QWidget* w, unsigned light, unsigned dark) {
        return QColor::fromRgb(isDark(w) ? dark : light);
    }
};

}  // namespace kelvo
