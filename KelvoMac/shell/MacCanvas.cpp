#include "KelvoMac/shell/MacCanvas.h"

#include <QEvent>
#include <QPainter>
#include <QRadialGradient>

#include "KelvoMac/shell/BrandPalette.h"

namespace kelvo {

namespace {
// Linux desktops have no shared "reduce transparency" switch; KELVO_REDUCE_TRANSPARENCY=1 asks for
// the flat background (and lets screenshots show both).
bool reduceTransparencyFromEnvironment() {
    return qEnvironmentVariableIntValue("KELVO_REDUCE_TRANSPARENCY") == 1;
}
}  // namespace

MacCanvas::MacCanvas(QWidget* parent) : QWidget(parent), reduceTransparency_(reduceTransparencyFromEnvironment()) {
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void MacCanvas::setReduceTransparency(bool reduce) {
    if (reduce == reduceTransparency_) return;
    reduceTransparency_ = reduce;
    update();
}

void MacCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), BrandPalette::canvas().resolved(*this));
    if (reduceTransparency_) return;
    const QPointF centre(width() * 0.6, height() * 0.45);
    QRadialGradient glow(centre, 460, centre, 20);
    QColor inner = BrandPalette::canvasGlow().resolved(*this);
    QColor clear = inner;
    clear.setAlpha(0);
    // Centre radius 460, focal radius 20: the glow starts 20 points out and fades by 460.
    glow.setColorAt(0, inner);
    glow.setColorAt(1, clear);
    painter.fillRect(rect(), glow);
}

void MacCanvas::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) update();
    QWidget::changeEvent(event);
}

}  // namespace kelvo
