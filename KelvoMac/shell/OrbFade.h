// One animated opacity of the orb: it moves from where it stands to a new target along an
// easing curve, on the injected clock's time in seconds.
#pragma once

#include <QEasingCurve>

namespace kelvo {

struct OrbCurve {
    enum class Kind { none, easeOut, easeInOut };
    Kind kind = Kind::none;
    double duration = 0;  // seconds

    static OrbCurve jump() { return {}; }
    static OrbCurve easeOut(double seconds) { return {Kind::easeOut, seconds}; }
    static OrbCurve easeInOut(double seconds) { return {Kind::easeInOut, seconds}; }
};

class OrbFade {
public:
    explicit OrbFade(double value = 0) : from_(value), to_(value) {}

    double value(double now) const;
    double target() const { return to_; }
    bool isAnimating(double now) const { return now - start_ < curve_.duration - 1e-9; }

    // Starts moving to `target` from the value at `now`; a jump (or a zero duration) lands at once.
    void moveTo(double target, double now, OrbCurve curve);

private:
    double from_;
    double to_;
    double start_ = 0;
    OrbCurve curve_;
    QEasingCurve easing_;
};

}  // namespace kelvo
