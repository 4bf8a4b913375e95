// The orb's crisp layer: the power and shield symbols and the "× Cancel" label, painted over
// the particles with the opacities the orb animates. Also the whole orb when there is no GL.
#pragma once

#include <QWidget>

#include "KelvoMac/shell/ConnectionOrbLayers.h"

namespace kelvo {

class OrbSymbolLayer final : public QWidget {
    Q_OBJECT

public:
    explicit OrbSymbolLayer(QWidget* parent = nullptr);

    void setOpacities(const OrbOpacities& opacities);
    const OrbOpacities& opacities() const { return opacities_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void paintSymbol(class QPainter& painter, const char* name, double pointHeight, double opacity,
                     const QColor& color);

    OrbOpacities opacities_;
};

}  // namespace kelvo
