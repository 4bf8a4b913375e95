// The orb's settle choreography on the virtual clock, the layer opacities it leads to, and the
// orb without OpenGL (the offscreen platform), where it must show its crisp symbols at once.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "KelvoMac/shell/ConnectionOrb.h"
#include "KelvoMac/shell/ConnectionOrbChoreography.h"
#include "KelvoMac/shell/ConnectionOrbLayers.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "tests/KelvoMac/shell/ShellTestApp.h"

namespace kelvo {
namespace {

using State = ConnectionOrbState;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

nanoseconds seconds(double s) {
    return duration_cast<nanoseconds>(std::chrono::duration<double>(s));
}

struct Step {
    double at;  // seconds since the orb appeared
    State state;
};
struct Check {
    double at;
    std::optional<State> settled;
    bool ringRevealed;
    bool cancelSettled;
};
struct ChoreographyRow {
    const char* name;
    State first;
    bool reduceMotion;
    std::vector<Step> steps;
    std::vector<Check> checks;
};

TEST(ConnectionOrbChoreographyTests, SettlesAsTheTableSays) {
    const ChoreographyRow rows[] = {
        {"first shown idle opens settled", State::idle, false, {}, {{0, State::idle, true, false}}},
        {"first shown connected runs the whole choreography",
         State::connected,
         false,
         {},
         {{0, std::nullopt, false, false},
          {0.249, std::nullopt, false, false},
          {0.25, std::nullopt, true, false},
          {0.799, std::nullopt, true, false},
          {0.8, State::connected, true, false}}},
        {"connecting shows the settled label after a second",
         State::idle,
         false,
         {{2, State::connecting}},
         {{2, std::nullopt, false, false}, {2.999, std::nullopt, false, false}, {3, std::nullopt, false, true}}},
        {"connected within the first second cancels the label step",
         State::idle,
         false,
         {{1, State::connecting}, {1.6, State::connected}},
         {{1.6, std::nullopt, false, false},
          {1.849, std::nullopt, false, false},
          {1.85, std::nullopt, true, false},
          {2.2, std::nullopt, true, false},
          {2.4, State::connected, true, false}}},
        {"stopping hides the ring and settles nothing",
         State::connected,
         false,
         {{2, State::stopping}},
         {{2, std::nullopt, false, false}, {10, std::nullopt, false, false}}},
        {"back to idle reveals the ring, then the power symbol",
         State::connected,
         false,
         {{2, State::stopping}, {3, State::idle}},
         {{3.25, std::nullopt, true, false}, {3.8, State::idle, true, false}}},
        {"reduce motion takes every step at once",
         State::idle,
         true,
         {{1, State::connecting}, {2, State::connected}},
         {{1, std::nullopt, false, true}, {2, State::connected, true, false}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VirtualSleepScheduler scheduler;
        ConnectionOrbChoreography orb(scheduler);
        orb.setReduceMotion(row.reduceMotion);
        orb.setState(row.first);
        orb.appear();
        const auto start = scheduler.clock().continuous();
        std::size_t next = 0;
        for (const Check& check : row.checks) {
            while (next < row.steps.size() && row.steps[next].at <= check.at) {
                scheduler.advance(start + seconds(row.steps[next].at) - scheduler.clock().continuous());
                orb.setState(row.steps[next++].state);
            }
            scheduler.advance(start + seconds(check.at) - scheduler.clock().continuous());
            SCOPED_TRACE(check.at);
            EXPECT_EQ(orb.settledState(), check.settled);
            EXPECT_EQ(orb.ringRevealed(), check.ringRevealed);
            EXPECT_EQ(orb.cancelSettled(), check.cancelSettled);
        }
    }
}

TEST(ConnectionOrbChoreographyTests, HidingStopsTheChoreographyAndShowingRunsItAgain) {
    VirtualSleepScheduler scheduler;
    ConnectionOrbChoreography orb(scheduler);
    orb.appear();
    orb.setState(State::connected);
    scheduler.advance(seconds(0.3));
    orb.disappear();
    scheduler.advance(seconds(5));
    EXPECT_EQ(orb.settledState(), std::nullopt);  // the last step never ran
    orb.appear();
    scheduler.advance(seconds(0.8));
    EXPECT_EQ(orb.settledState(), State::connected);
}

TEST(ConnectionOrbLayersTests, TargetOpacitiesFollowTheFields) {
    const struct {
        const char* name;
        OrbInputs in;
        OrbOpacities expected;
    } rows[] = {
        {"idle settled", {State::idle, State::idle, true, false, true, false}, {1, 0, 1, 0, 0, false}},
        {"idle settling with particles",
         {State::idle, std::nullopt, false, false, true, false},
         {0, 1, 0, 0, 0, false}},
        {"idle settling without renderer",
         {State::idle, std::nullopt, true, false, false, false},
         {1, 1, 1, 0, 0, false}},
        {"connected settled", {State::connected, State::connected, true, false, true, false}, {1, 0, 0, 1, 0, false}},
        {"connected without renderer",
         {State::connected, std::nullopt, false, false, false, false},
         {0, 1, 0, 1, 0, false}},
        {"connecting with particles",
         {State::connecting, std::nullopt, false, false, true, false},
         {0, 1, 0, 0, 0, true}},
        {"connecting, label settled",
         {State::connecting, std::nullopt, false, true, true, false},
         {0, 1, 0, 0, 1, true}},
        {"connecting under reduce motion",
         {State::connecting, std::nullopt, false, false, true, true},
         {0, 1, 0, 0, 1, true}},
        {"connecting without renderer",
         {State::connecting, std::nullopt, false, false, false, false},
         {0, 1, 0, 0, 1, true}},
        {"stopping", {State::stopping, std::nullopt, true, false, true, false}, {0, 1, 0, 0, 0, false}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(orbTargetOpacities(row.in), row.expected);
    }
}

TEST(ConnectionOrbLayersTests, EachFieldAnimatesWithItsOwnCurve) {
    using Trigger = ConnectionOrbLayers::Trigger;
    ConnectionOrbLayers layers;
    OrbInputs in{State::connected, std::nullopt, false, false, true, false};
    layers.reset(in);
    in.ringRevealed = true;
    layers.apply(in, Trigger::ringRevealed, 10);  // halo: ease-in-out over 0.95 s
    EXPECT_NEAR(layers.opacities(10.475).halo, 0.5, 1e-3);
    EXPECT_TRUE(layers.isAnimating(10.9));
    EXPECT_EQ(layers.opacities(10.95).halo, 1);

    in.settledState = State::connected;
    layers.apply(in, Trigger::settledState, 11);  // particles out, shield in: 0.35 s
    EXPECT_NEAR(layers.opacities(11.175).particles, 0.5, 1e-3);
    EXPECT_NEAR(layers.opacities(11.175).shield, 0.5, 1e-3);
    EXPECT_FALSE(layers.isAnimating(11.35));

    in.state = State::stopping;
    layers.apply(in, Trigger::state, 12);  // halo and shield ease out over 0.25 s
    EXPECT_GT(layers.opacities(12.125).halo, 0);
    EXPECT_LT(layers.opacities(12.125).shield, 0.5);  // ease-out: past half-way at mid-time
    EXPECT_EQ(layers.opacities(12.25).shield, 0);
    EXPECT_EQ(layers.opacities(12).particles, 1);  // the particles come back without a fade

    in.reduceMotion = true;
    in.state = State::connected;
    in.settledState = State::connected;
    layers.apply(in, Trigger::state, 13);  // reduce motion: at once
    EXPECT_EQ(layers.opacities(13).shield, 1);
    EXPECT_EQ(layers.opacities(13).halo, 1);
    EXPECT_FALSE(layers.isAnimating(13));
}

// The offscreen platform has no GL on screen: the orb is its crisp layer alone.
class ConnectionOrbFallbackTests : public ::testing::Test {
protected:
    void advance(double s) { scheduler_.advance(seconds(s)); }

    VirtualSleepScheduler scheduler_;
};

TEST_F(ConnectionOrbFallbackTests, ShowsTheCrispSymbolsAtOnceAndRestsWhenSettled) {
    ConnectionOrb orb(scheduler_);
    orb.show();
    EXPECT_EQ(orb.particles(), nullptr);
    EXPECT_FALSE(orb.rendererReady());
    EXPECT_EQ(orb.size(), QSize(268, 332));

    OrbOpacities o = orb.currentOpacities();
    EXPECT_EQ(o.power, 1);
    EXPECT_EQ(o.halo, 1);
    EXPECT_EQ(o.particles, 0);
    EXPECT_FALSE(orb.isTicking());  // a still orb asks for no frames

    orb.setState(State::connecting);
    advance(0.25);
    o = orb.currentOpacities();
    EXPECT_TRUE(o.cancelLabelPresent);
    EXPECT_EQ(o.cancelLabel, 1);  // without renderer the label shows at once
    EXPECT_EQ(o.power, 0);
    QImage shot = orb.grab().toImage();
    shot.save(test::artifactDir() + QStringLiteral("/orb-fallback-connecting.png"));

    orb.setState(State::connected);
    advance(0.25);
    EXPECT_EQ(orb.currentOpacities().shield, 1);  // before the choreography settles
    advance(2);
    o = orb.currentOpacities();
    EXPECT_EQ(o.shield, 1);
    EXPECT_EQ(o.halo, 1);
    EXPECT_EQ(o.particles, 0);
    EXPECT_FALSE(orb.isTicking());
    orb.grab().toImage().save(test::artifactDir() + QStringLiteral("/orb-fallback-connected.png"));
}

TEST_F(ConnectionOrbFallbackTests, ADiameterScalesTheFrame) {
    ConnectionOrb orb(scheduler_);
    orb.setDiameter(134);
    EXPECT_EQ(orb.size(), QSize(134, 166));
}

}  // namespace
}  // namespace kelvo
