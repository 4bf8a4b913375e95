#include "KelvoMac/shell/ParticleTransition.h"

#include <algorithm>
#include <cmath>

namespace kelvo {

namespace {
double smoothstep(double t) {
    return t * t * (3 - 2 * t);
}
double clamp01(double t) {
    return std::clamp(t, 0.0, 1.0);
}
}  // namespace

const char* toString(ConnectionOrbState state) {
    switch (state) {
        case ConnectionOrbState::idle: return "idle";
        case ConnectionOrbState::connecting: return "connecting";
        case ConnectionOrbState::connected: return "connected";
        case ConnectionOrbState::stopping: return "stopping";
    }
    return "idle";
}

ShapeWeights ParticleTransition::targetWeights(ConnectionOrbState state) {
    switch (state) {
        case ConnectionOrbState::idle: return {0, 0, 1, 0};
        case ConnectionOrbState::connecting: return {1, 0, 1, 0};
        case ConnectionOrbState::connected: return {0, 1, 1, 0};
        case ConnectionOrbState::stopping: return {1, 0, 1, 0};
    }
    return {0, 0, 1, 0};
}

double ParticleTransition::duration(ConnectionOrbState state) {
    return state == ConnectionOrbState::idle || state == ConnectionOrbState::connected ? 0.8 : 0.65;
}

double ParticleTransition::progress(double now) const {
    if (transitionDuration_ <= 0) return 1;
    return clamp01((now - transitionStart_) / transitionDuration_);
}

void ParticleTransition::update(ConnectionOrbState state, bool dark, bool running, bool reduceMotion, double now) {
    if (state != state_) {
        // Snapshot with the old state and transition, then start the new one from there.
        from_ = shapeWeights(now);
        initialBurst_ = burstLevel(now);
        initialCancel_ = cancelLevel(now);
        initialClearText_ = cancelLabelLevel(now);
        state_ = state;
        target_ = targetWeights(state);
        transitionStart_ = now;
        transitionDuration_ = duration(state);
    }
    dark_ = dark;
    running_ = running;
    reduceMotion_ = reduceMotion;
    if (reduceMotion_) {
        from_ = target_;
        initialBurst_ = 0;
        transitionDuration_ = 0;
    }
}

ShapeWeights ParticleTransition::shapeWeights(double now) const {
    const double s = smoothstep(progress(now));
    ShapeWeights weights{};
    for (std::size_t i = 0; i < weights.size(); ++i)
        weights[i] = static_cast<float>(from_[i] + (target_[i] - from_[i]) * s);
    return weights;
}

float ParticleTransition::burstLevel(double now) const {
    if (reduceMotion_) return 0;
    const double p = progress(now);
    double level = (1 - smoothstep(p)) * initialBurst_;
    if (state_ == ConnectionOrbState::connecting) level += 0.16 * std::sin(3.1415925 * p);
    return static_cast<float>(level);
}

float ParticleTransition::cancelLevel(double now) const {
    if (state_ == ConnectionOrbState::connecting) {
        if (reduceMotion_) return 1;
        const double b = initialCancel_;
        const double c = clamp01((now - transitionStart_ - 0.15) / 0.6);
        return static_cast<float>(b + (1 - b) * smoothstep(c));
    }
    return static_cast<float>((1 - smoothstep(progress(now))) * initialCancel_);
}

float ParticleTransition::cancelLabelLevel(double now) const {
    if (reduceMotion_) return state_ == ConnectionOrbState::connecting ? 1 : 0;
    if (state_ == ConnectionOrbState::connecting) {
        const double b = initialClearText_;
        const double c = clamp01((now - transitionStart_ - 1) * 4);
        return static_cast<float>(b + (1 - b) * smoothstep(c));
    }
    return static_cast<float>((1 - smoothstep(progress(now))) * initialClearText_);
}

bool ParticleTransition::needsAnimation(double now) const {
    if (!running_ || reduceMotion_) return false;
    if (transitionDuration_ > 0 && (now - transitionStart_) / transitionDuration_ < 1) return true;
    return state_ == ConnectionOrbState::connecting || state_ == ConnectionOrbState::stopping;
}

ParticleUniforms ParticleTransition::uniforms(double now, double drawableWidth, double drawableHeight,
                                              double viewWidth) const {
    const ShapeWeights weights = shapeWeights(now);
    return ParticleUniforms{
        static_cast<float>(drawableWidth),
        static_cast<float>(drawableHeight),
        reduceMotion_ ? 0.0f : static_cast<float>(now - epoch_),
        static_cast<float>(std::max(viewWidth, 1.0)),
        weights[0],
        weights[1],
        weights[2],
        burstLevel(now),
        dark_ ? 1.0f : 0.0f,
        reduceMotion_ ? 0.0f : 1.0f,
        cancelLevel(now),
        cancelLabelLevel(now),
    };
}

}  // namespace kelvo
