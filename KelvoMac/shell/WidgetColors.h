// Colours a screen gives a widget through the widget's own palette (a label's text, a button's
// label, a bar's tint), as brand colours. Each is resolved in the application's appearance when set
// and again whenever the widget's palette changes: a switch of the appearance, however soon another
// follows it, and a re-polish under a style sheet (which gives a widget back the palette it had
// when it was last polished) both leave the widget in the colours of the appearance in force.
#pragma once

#include <QPalette>
#include <initializer_list>

#include "KelvoMac/shell/BrandColor.h"

class QWidget;

namespace kelvo {

class WidgetColors {
public:
    // `roles` of `widget` take `color` in every colour group, now and after every change of the
    // widget's palette; a later call for a role replaces its colour.
    static void set(QWidget* widget, std::initializer_list<QPalette::ColorRole> roles, const BrandColor& color);
    // The appearance the colours resolve in: the application's, as a widget under a style sheet
    // takes no palette from its parent.
    static Appearance appearanceFor(const QWidget& widget);
};

}  // namespace kelvo
