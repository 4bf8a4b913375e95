#include "KelvoMac/shell/OrbFade.h"

#include <algorithm>

#include <QPointF>

namespace kelvo {

namespace {
// The platform's standard cubic Bézier timing curves.
QEasingCurve bezier(QPointF c1, QPointF c2) {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(c1, c2, QPointF(1, 1));
    return curve;
}
}  // namespace

double OrbFade::value(double now) const {
    if (curve_.kind == OrbCurve::Kind::none || curve_.duration <= 0) return to_;
    const double t = std::clamp((now - start_) / curve_.duration, 0.0, 1.0);
    if (t >= 1 - 1e-9) return to_;  // the end lands exactly despite rounding
    return from_ + (to_ - from_) * easing_.valueForProgress(t);
}

void OrbFade::moveTo(double target, double now, OrbCurve curve) {
    from_ = value(now);
    to_ = target;
    start_ = now;
    curve_ = curve;
    if (curve.kind == OrbCurve::Kind::easeOut) easing_ = bezier({0, 0}, {0.58, 1});
    if (curve.kind == OrbCurve::Kind::easeInOut) easing_ = bezier({0.42, 0}, {0.58, 1});
}

}  // namespace kelvo
