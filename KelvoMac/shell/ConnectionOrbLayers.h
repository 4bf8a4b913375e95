// The opacities of the orb's layers (halo, particles, power and shield symbols, "× Cancel"
// label), derived from the orb's state and choreography, and animated with the curve that
// belongs to the field whose change moved them.
#pragma once

#include <optional>

#include "KelvoMac/shell/ConnectionOrbChoreography.h"
#include "KelvoMac/shell/OrbFade.h"

namespace kelvo {

struct OrbInputs {
    ConnectionOrbState state = ConnectionOrbState::idle;
    std::optional<ConnectionOrbState> settledState;
    bool ringRevealed = false;
    bool cancelSettled = false;
    bool rendererReady = false;
    bool reduceMotion = false;
};

struct OrbOpacities {
    double halo = 0;
    double particles = 1;
    double power = 0;
    double shield = 0;
    double cancelLabel = 0;
    bool cancelLabelPresent = false;  // the label exists only while connecting
    bool operator==(const OrbOpacities&) const = default;
};

// Where each layer's opacity is headed for these inputs.
OrbOpacities orbTargetOpacities(const OrbInputs& inputs);

class ConnectionOrbLayers {
public:
    // What changed besides the choreography's fields.
    enum class Trigger { state, settledState, ringRevealed, cancelSettled, rendererReady, reduceMotion };

    // Applies new inputs after `trigger` changed and starts the fades it calls for.
    void apply(const OrbInputs& inputs, Trigger trigger, double now);
    // Sets every layer at once (the first layout).
    void reset(const OrbInputs& inputs);

    OrbOpacities opacities(double now) const;
    bool isAnimating(double now) const;
    const OrbInputs& inputs() const { return inputs_; }

    static Trigger triggerOf(ConnectionOrbChoreography::Field field);

private:
    OrbInputs inputs_;
    OrbFade halo_{0};
    OrbFade particles_{1};
    OrbFade power_{0};
    OrbFade shield_{0};
    OrbFade cancelLabel_{0};
};

}  // namespace kelvo
