#include "KelvoMac/shell/ConnectionOrbLayers.h"

namespace kelvo {

namespace {
using State = ConnectionOrbState;
using Trigger = ConnectionOrbLayers::Trigger;

double symbolOpacity(const OrbInputs& in, State symbolState) {
    if (in.state != symbolState) return 0;
    if (in.settledState == symbolState) return 1;
    return in.rendererReady ? 0 : 1;  // without particles the crisp symbol shows at once
}

void move(OrbFade& fade, double target, double now, OrbCurve curve) {
    if (fade.target() != target) fade.moveTo(target, now, curve);
}
}  // namespace

OrbOpacities orbTargetOpacities(const OrbInputs& in) {
    OrbOpacities out;
    out.halo = (in.state == State::idle || in.state == State::connected) && in.ringRevealed ? 1 : 0;
    out.particles = in.settledState == in.state ? 0 : 1;
    out.power = symbolOpacity(in, State::idle);
    out.shield = symbolOpacity(in, State::connected);
    out.cancelLabelPresent = in.state == State::connecting;
    if (out.cancelLabelPresent) out.cancelLabel = in.cancelSettled ? 1 : (in.rendererReady && !in.reduceMotion ? 0 : 1);
    return out;
}

ConnectionOrbLayers::Trigger ConnectionOrbLayers::triggerOf(ConnectionOrbChoreography::Field field) {
    switch (field) {
        case ConnectionOrbChoreography::Field::state: return Trigger::state;
        case ConnectionOrbChoreography::Field::settledState: return Trigger::settledState;
        case ConnectionOrbChoreography::Field::ringRevealed: return Trigger::ringRevealed;
        case ConnectionOrbChoreography::Field::cancelSettled: return Trigger::cancelSettled;
    }
    return Trigger::state;
}

void ConnectionOrbLayers::reset(const OrbInputs& inputs) {
    inputs_ = inputs;
    const OrbOpacities target = orbTargetOpacities(inputs);
    halo_ = OrbFade(target.halo);
    particles_ = OrbFade(target.particles);
    power_ = OrbFade(target.power);
    shield_ = OrbFade(target.shield);
    cancelLabel_ = OrbFade(target.cancelLabel);
}

void ConnectionOrbLayers::apply(const OrbInputs& inputs, Trigger trigger, double now) {
    inputs_ = inputs;
    const OrbOpacities target = orbTargetOpacities(inputs);
    const bool still = inputs.reduceMotion;
    const auto curve = [&](bool animates, OrbCurve c) { return animates && !still ? c : OrbCurve::jump(); };

    // Halo: ease-in-out over 0.95 s when the ring is revealed or hidden, ease-out over 0.25 s
    // on a change of state.
    move(halo_, target.halo, now,
         trigger == Trigger::ringRevealed ? curve(true, OrbCurve::easeInOut(0.95))
                                          : curve(trigger == Trigger::state, OrbCurve::easeOut(0.25)));
    // Particles: ease-in-out over 0.35 s when a symbol settles.
    move(particles_, target.particles, now, curve(trigger == Trigger::settledState, OrbCurve::easeInOut(0.35)));
    // Symbols: ease-out over 0.25 s on a change of state, ease-in-out over 0.35 s when settling.
    const OrbCurve symbolCurve = trigger == Trigger::state
                                     ? curve(true, OrbCurve::easeOut(0.25))
                                     : curve(trigger == Trigger::settledState, OrbCurve::easeInOut(0.35));
    move(power_, target.power, now, symbolCurve);
    move(shield_, target.shield, now, symbolCurve);
    // The label comes and goes with the state; it fades only when it settles.
    move(cancelLabel_, target.cancelLabel, now, curve(trigger == Trigger::cancelSettled, OrbCurve::easeInOut(0.25)));
}

OrbOpacities ConnectionOrbLayers::opacities(double now) const {
    OrbOpacities out;
    out.halo = halo_.value(now);
    out.particles = particles_.value(now);
    out.power = power_.value(now);
    out.shield = shield_.value(now);
    out.cancelLabelPresent = inputs_.state == State::connecting;
    out.cancelLabel = out.cancelLabelPresent ? cancelLabel_.value(now) : 0;
    return out;
}

bool ConnectionOrbLayers::isAnimating(double now) const {
    return halo_.isAnimating(now) || particles_.isAnimating(now) || power_.isAnimating(now) ||
           shield_.isAnimating(now) || (inputs_.state == State::connecting && cancelLabel_.isAnimating(now));
}

}  // namespace kelvo
