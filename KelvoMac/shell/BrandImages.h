// The brand's vector artwork (the wordmarks, the mark, the power and shield symbols), kept as
// Qt resources under ":/kelvo/images/" and rendered at the pixel size a caller needs.
#pragma once

#include <optional>

#include <QImage>
#include <QPixmap>
#include <QSizeF>
#include <QString>

class QWidget;

namespace kelvo {

// Whether the named artwork exists.
bool hasBrandImage(const QString& name);
// The artwork's own size in its drawing units (its aspect ratio); nothing when it is missing.
std::optional<QSizeF> brandImageSize(const QString& name);
// The artwork rendered into a transparent ARGB image of `pixels`, stretched to fill it.
std::optional<QImage> brandImage(const QString& name, QSize pixels);
// The brand mark as a `side` × `side` picture for `widget`'s screen, clipped to a rounded square
// of `radius`; transparent when the artwork is missing.
QPixmap roundedBrandMark(const QWidget* widget, int side, qreal radius);

}  // namespace kelvo
