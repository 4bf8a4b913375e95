// The stop object: triggered from any thread, before or during a session.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Packages/OpenVPNClientCore/Stop.h"

namespace openvpn {
namespace {

TEST(Stop, RunsRegisteredHandlersOnceAndLateOnesAtOnce) {
    Stop stop;
    int runs = 0;
    {
        Stop::Scope scope(&stop, [&] { ++runs; });
        Stop::Scope ended(&stop, [&] { runs += 100; });
    }
    Stop::Scope scope(&stop, [&] { ++runs; });
    stop.stop();
    stop.stop();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(stop.is_triggered());
    Stop::Scope late(&stop, [&] { ++runs; });
    EXPECT_EQ(runs, 2);
    Stop::Scope none(nullptr, [&] { ++runs; });
    EXPECT_EQ(runs, 2);
}

TEST(Stop, ScopeEndingWhileAnotherThreadStopsIsSafe) {
    for (int i = 0; i < 200; ++i) {
        Stop stop;
        std::atomic<int> runs{0};
        auto scope = std::make_unique<Stop::Scope>(&stop, [&] { ++runs; });
        std::thread t([&] { stop.stop(); });
        scope.reset();  // after this no handler may still run
        int seen = runs.load();
        t.join();
        EXPECT_EQ(runs.load(), seen);
    }
}

}  // namespace
}  // namespace openvpn
