// The formations the orb's particles take, sampled once from the orb's own artwork: the shield,
// the power symbol and the "× Cancel" label. A point is in units of 134 design points (half the
// orb's width), x to the right and y downwards from the centre of the sampled shape.
#pragma once

#include <vector>

#include <QImage>
#include <QString>

namespace kelvo {

struct ParticlePoint {
    float x;
    float y;
    bool operator==(const ParticlePoint&) const = default;
};
static_assert(sizeof(ParticlePoint) == 8);

inline constexpr int kSymbolParticleCount = 3600;
inline constexpr int kCancelParticleCount = 900;

// `count` points spread evenly over the pixels of `image` whose alpha is above 100, in a
// scattered order; with fewer such pixels than `count` points repeat. An image without any
// such pixel gives `count` points at the centre.
std::vector<ParticlePoint> sampleParticleTargets(const QImage& image, int count);

// The symbol artwork (PowerSymbol, ShieldSymbol) at `pointHeight` points high, drawn at three
// pixels per point, sampled to kSymbolParticleCount points.
std::vector<ParticlePoint> symbolParticleTargets(const QString& name, double pointHeight);
// The "× Cancel" label as the orb writes it, sampled to kCancelParticleCount points.
std::vector<ParticlePoint> cancelLabelParticleTargets();

// The symbols' artwork names and their sizes in points, shared by the crisp layer.
inline const char* const kPowerSymbol = "PowerSymbol";
inline const char* const kShieldSymbol = "ShieldSymbol";
inline constexpr double kPowerSymbolPoints = 49;
inline constexpr double kShieldSymbolPoints = 57;
// The label's text and font, shared by the crisp layer.
QString cancelLabelText();
class QFont cancelLabelFont();

}  // namespace kelvo
