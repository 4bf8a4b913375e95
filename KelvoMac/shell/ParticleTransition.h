// The particle animation's state over time: which formation the particles hold, how far a change
// of state has blended them towards the next one, and the levels of the burst and of the
// "× Cancel" formation. Pure arithmetic on a time in seconds; the GL view draws from it.
#pragma once

#include <array>

#include "KelvoMac/shell/ConnectionOrbState.h"

namespace kelvo {

// The block handed to the particle vertex shader each frame: twelve 32-bit floats, in this order.
struct ParticleUniforms {
    float drawableWidth;   // pixels
    float drawableHeight;  // pixels
    float time;            // seconds since the renderer started; 0 under reduce motion
    float viewWidth;       // points, at least 1
    float weightX;
    float weightY;
    float weightZ;
    float burst;
    float dark;    // 1 in dark appearance
    float motion;  // 0 under reduce motion
    float cancel;
    float cancelLabel;
};
static_assert(sizeof(ParticleUniforms) == 48, "the shader reads 48 bytes");

// Shape weights: x the orbiting cloud, y the shield, z the formation's presence, w unused.
using ShapeWeights = std::array<float, 4>;

class ParticleTransition {
public:
    explicit ParticleTransition(double now) : epoch_(now), transitionStart_(now) {}

    // Brings the transition in line with what the orb shows. A new state starts a transition
    // from wherever the weights and levels stand at `now`, so an interrupted one does not jump.
    void update(ConnectionOrbState state, bool dark, bool running, bool reduceMotion, double now);

    ShapeWeights shapeWeights(double now) const;
    float burstLevel(double now) const;
    float cancelLevel(double now) const;
    float cancelLabelLevel(double now) const;
    // Whether frames must keep coming: while a transition runs, and always while connecting or
    // stopping; never while not running or under reduce motion.
    bool needsAnimation(double now) const;

    ParticleUniforms uniforms(double now, double drawableWidth, double drawableHeight, double viewWidth) const;

    ConnectionOrbState state() const { return state_; }
    bool running() const { return running_; }
    bool dark() const { return dark_; }
    bool reduceMotion() const { return reduceMotion_; }
    double transitionStart() const { return transitionStart_; }
    double transitionDuration() const { return transitionDuration_; }

    static ShapeWeights targetWeights(ConnectionOrbState state);
    static double duration(ConnectionOrbState state);

private:
    double progress(double now) const;

    double epoch_;
    ConnectionOrbState state_ = ConnectionOrbState::idle;
    ShapeWeights from_{0, 0, 0, 0};
    ShapeWeights target_{0, 0, 0, 0};
    float initialBurst_ = 0;
    float initialCancel_ = 0;
    float initialClearText_ = 0;
    double transitionStart_;
    double transitionDuration_ = 0;
    bool dark_ = false;
    bool running_ = false;
    bool reduceMotion_ = false;
};

}  // namespace kelvo
