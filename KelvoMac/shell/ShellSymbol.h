// The small line symbols of the window (gear, globe, lock, link, ...), drawn from the
// application's own artwork and tinted at run time so they follow light and dark colours.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace kelvo {

class ShellSymbol {
public:
    // `name` is the file name without ".svg" under the symbols resource folder, e.g. "gearshape".
    static QPixmap pixmap(const QString& name, const QColor& color, int size, qreal devicePixelRatio = 1.0);
    static QIcon icon(const QString& name, const QColor& color, int size = 16);
    static bool exists(const QString& name);
};

}  // namespace kelvo
