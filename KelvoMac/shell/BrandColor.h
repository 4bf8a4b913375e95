// A light/dark colour pair of the brand, resolved each time it is drawn from the appearance in
// effect where it is drawn, so a running window follows a change of the desktop's appearance.
#pragma once

#include <QColor>

class QPalette;
class QWidget;

namespace kelvo {

enum class Appearance { light, dark };

// Dark when the palette draws light text on a darker window (the desktop's dark style).
Appearance appearanceOf(const QPalette& palette);
Appearance appearanceOf(const QWidget& widget);

class BrandColor {
public:
    BrandColor(QColor light, QColor dark) : light_(light), dark_(dark) {}
    // A fixed colour: the same in both appearances.
    explicit BrandColor(QColor fixed) : light_(fixed), dark_(fixed) {}

    QColor resolved(Appearance appearance) const { return appearance == Appearance::dark ? dark_ : light_; }
    QColor resolved(const QWidget& widget) const { return resolved(appearanceOf(widget)); }

    QColor light() const { return light_; }
    QColor dark() const { return dark_; }

private:
    QColor light_;
    QColor dark_;
};

}  // namespace kelvo
