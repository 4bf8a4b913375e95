// The particle layer's arithmetic: transitions between formations, the burst and cancel levels,
// when frames are needed, the per-frame block, and the sampling of the formations.
#include <gtest/gtest.h>

#include <cstddef>
#include <set>

#include <QImage>

#include "KelvoMac/shell/ParticleTargets.h"
#include "KelvoMac/shell/ParticleTransition.h"

namespace kelvo {
namespace {

using State = ConnectionOrbState;

void expectWeights(const ShapeWeights& actual, const ShapeWeights& expected) {
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(actual[i], expected[i], 1e-5) << "component " << i;
}

TEST(ParticleTransitionTests, ConnectingAfterIdleBlendsAlongTheSmoothstepWithABurst) {
    ParticleTransition t(100);
    t.update(State::idle, false, true, false, 100);
    EXPECT_FALSE(t.needsAnimation(100));  // first shown idle: nothing moves
    expectWeights(t.shapeWeights(100), {0, 0, 0, 0});

    t.update(State::connecting, false, true, false, 101);
    expectWeights(t.shapeWeights(101), {0, 0, 0, 0});
    expectWeights(t.shapeWeights(101 + 0.325), {0.5, 0, 0.5, 0});  // smoothstep(0.5) = 0.5
    expectWeights(t.shapeWeights(101 + 0.65), {1, 0, 1, 0});
    EXPECT_NEAR(t.burstLevel(101 + 0.325), 0.16, 1e-5);  // peak mid-transition
    EXPECT_NEAR(t.burstLevel(101 + 0.65), 0, 1e-5);
    EXPECT_NEAR(t.cancelLevel(101 + 0.15), 0, 1e-6);
    EXPECT_NEAR(t.cancelLevel(101 + 0.45), 0.5, 1e-5);
    EXPECT_NEAR(t.cancelLevel(101 + 0.75), 1, 1e-6);
    EXPECT_NEAR(t.cancelLabelLevel(101 + 1.0), 0, 1e-6);
    EXPECT_NEAR(t.cancelLabelLevel(101 + 1.125), 0.5, 1e-5);
    EXPECT_NEAR(t.cancelLabelLevel(101 + 1.25), 1, 1e-6);
    EXPECT_TRUE(t.needsAnimation(101 + 10));  // connecting keeps moving
}

TEST(ParticleTransitionTests, AnInterruptedTransitionContinuesFromTheBlendedValues) {
    ParticleTransition t(0);
    t.update(State::idle, false, true, false, 0);
    t.update(State::connected, false, true, false, 1);
    t.update(State::connecting, false, true, false, 5);  // settled in connected: (0, 1, 1, 0)
    const double change = 5 + 0.325;
    const ShapeWeights before = t.shapeWeights(change);
    const float burst = t.burstLevel(change);
    const float cancel = t.cancelLevel(change);
    t.update(State::connected, false, true, false, change);

    expectWeights(t.shapeWeights(change), before);  // no jump
    EXPECT_NEAR(t.burstLevel(change), burst, 1e-6);
    EXPECT_NEAR(t.cancelLevel(change), cancel, 1e-6);
    EXPECT_DOUBLE_EQ(t.transitionDuration(), 0.8);
    EXPECT_TRUE(t.needsAnimation(change + 0.79));
    expectWeights(t.shapeWeights(change + 0.8), {0, 1, 1, 0});
    EXPECT_NEAR(t.cancelLevel(change + 0.8), 0, 1e-6);
    EXPECT_NEAR(t.cancelLabelLevel(change + 0.8), 0, 1e-6);
    EXPECT_FALSE(t.needsAnimation(change + 0.8001));  // connected rests after its transition
}

TEST(ParticleTransitionTests, WhenFramesAreNeeded) {
    const struct {
        const char* name;
        State state;
        bool running;
        bool reduceMotion;
        double at;  // seconds after the change
        bool expected;
    } rows[] = {
        {"stopping keeps moving", State::stopping, true, false, 30, true},
        {"idle moves during its transition", State::idle, true, false, 0.5, true},
        {"idle rests after it", State::idle, true, false, 0.8, false},
        {"not running never moves", State::connecting, false, false, 0.1, false},
        {"reduce motion never moves", State::connecting, true, true, 0.1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ParticleTransition t(0);
        t.update(State::connected, false, true, false, 0);
        t.update(row.state, false, row.running, row.reduceMotion, 10);
        EXPECT_EQ(t.needsAnimation(10 + row.at), row.expected);
    }
}

TEST(ParticleTransitionTests, ReduceMotionJumpsToTheTargetWithoutTimeOrBurst) {
    ParticleTransition t(0);
    t.update(State::connecting, true, true, true, 3);
    expectWeights(t.shapeWeights(3), {1, 0, 1, 0});
    EXPECT_EQ(t.burstLevel(3), 0);
    EXPECT_EQ(t.cancelLevel(3), 1);
    EXPECT_EQ(t.cancelLabelLevel(3), 1);
    const ParticleUniforms u = t.uniforms(3, 536, 664, 268);
    EXPECT_EQ(u.time, 0);
    EXPECT_EQ(u.motion, 0);
    EXPECT_EQ(u.dark, 1);

    t.update(State::idle, true, true, true, 4);
    expectWeights(t.shapeWeights(4), {0, 0, 1, 0});
    EXPECT_EQ(t.cancelLevel(4), 0);
    EXPECT_EQ(t.cancelLabelLevel(4), 0);
}

TEST(ParticleTransitionTests, TheFrameBlockHasTheShadersLayout) {
    EXPECT_EQ(offsetof(ParticleUniforms, drawableWidth), 0u);
    EXPECT_EQ(offsetof(ParticleUniforms, time), 8u);
    EXPECT_EQ(offsetof(ParticleUniforms, viewWidth), 12u);
    EXPECT_EQ(offsetof(ParticleUniforms, weightX), 16u);
    EXPECT_EQ(offsetof(ParticleUniforms, burst), 28u);
    EXPECT_EQ(offsetof(ParticleUniforms, dark), 32u);
    EXPECT_EQ(offsetof(ParticleUniforms, motion), 36u);
    EXPECT_EQ(offsetof(ParticleUniforms, cancel), 40u);
    EXPECT_EQ(offsetof(ParticleUniforms, cancelLabel), 44u);

    ParticleTransition t(10);
    t.update(State::connecting, false, true, false, 12);
    const ParticleUniforms u = t.uniforms(12.325, 536, 664, 0.2);
    EXPECT_EQ(u.drawableWidth, 536);
    EXPECT_EQ(u.drawableHeight, 664);
    EXPECT_NEAR(u.time, 2.325, 1e-5);
    EXPECT_EQ(u.viewWidth, 1);  // at least one point
    EXPECT_NEAR(u.weightX, 0.5, 1e-5);
    EXPECT_NEAR(u.burst, 0.16, 1e-5);
    EXPECT_EQ(u.motion, 1);
    EXPECT_EQ(u.dark, 0);
}

QImage opaqueBlock(int width, int height, int alpha = 255) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(255, 255, 255, alpha));
    return image;
}

TEST(ParticleTargetsTests, FewerPixelsThanPointsRepeatInAScatteredOrder) {
    const auto points = sampleParticleTargets(opaqueBlock(40, 50), 3600);  // 2000 pixels
    ASSERT_EQ(points.size(), 3600u);
    for (std::size_t k : {0u, 1u, 2u, 1799u, 3599u}) {
        const std::size_t index = 2000 * ((353 * k) % 3600) / 3600;
        const double i = static_cast<double>(index / 40), j = static_cast<double>(index % 40);
        EXPECT_FLOAT_EQ(points[k].x, static_cast<float>((j + 0.5 - 20) / 402)) << k;
        EXPECT_FLOAT_EQ(points[k].y, static_cast<float>((i + 0.5 - 25) / 402)) << k;
    }
}

TEST(ParticleTargetsTests, MorePixelsThanPointsTakeEvenlySpacedOnes) {
    const auto points = sampleParticleTargets(opaqueBlock(100, 100), 3600);
    std::set<std::pair<float, float>> distinct;
    for (const auto& p : points) distinct.insert({p.x, p.y});
    EXPECT_EQ(distinct.size(), 3600u);
}

TEST(ParticleTargetsTests, OnlyPixelsAboveTheAlphaThresholdCount) {
    const auto faint = sampleParticleTargets(opaqueBlock(10, 10, 100), 900);  // exactly 100: not counted
    ASSERT_EQ(faint.size(), 900u);
    for (const auto& p : faint) EXPECT_EQ(p, (ParticlePoint{0, 0}));  // no shape: all at the centre

    QImage one = opaqueBlock(9, 9, 0);
    one.setPixelColor(8, 0, QColor(255, 255, 255, 101));
    const auto single = sampleParticleTargets(one, 900);
    EXPECT_FLOAT_EQ(single[0].x, static_cast<float>((8.5 - 4.5) / 402));
    EXPECT_FLOAT_EQ(single[0].y, static_cast<float>((0.5 - 4.5) / 402));
}

TEST(ParticleTargetsTests, TheOrbsFormationsComeFromItsArtwork) {
    const auto power = symbolParticleTargets(QLatin1String(kPowerSymbol), kPowerSymbolPoints);
    const auto shield = symbolParticleTargets(QLatin1String(kShieldSymbol), kShieldSymbolPoints);
    const auto label = cancelLabelParticleTargets();
    ASSERT_EQ(power.size(), 3600u);
    ASSERT_EQ(shield.size(), 3600u);
    ASSERT_EQ(label.size(), 900u);
    // Within half the symbol's size of its centre (in units of 134 points), and not collapsed.
    const auto spread = [](const std::vector<ParticlePoint>& points, double halfWidth, double halfHeight) {
        std::set<std::pair<float, float>> distinct;
        for (const auto& p : points) {
            EXPECT_LE(std::abs(p.x), halfWidth / 134 + 1e-3);
            EXPECT_LE(std::abs(p.y), halfHeight / 134 + 1e-3);
            distinct.insert({p.x, p.y});
        }
        return distinct.size();
    };
    EXPECT_GT(spread(power, 24.5, 24.5), 1000u);
    EXPECT_GT(spread(shield, 25.1, 28.5), 1000u);
    EXPECT_GT(spread(label, 60, 14), 300u);
}

}  // namespace
}  // namespace kelvo
