#include <algorithm>
#include <future>

#include <gtest/gtest.h>

#include "Packages/Carrack/OpenVPNTunnel.h"
#include "tests/Packages/Carrack/ScriptedEngine.h"
#include "tests/Platform/tunnel/fakes/FakePathMonitor.h"
#include "tests/Platform/tunnel/fakes/FakeTunnelProvider.h"

using namespace kelvo;
using namespace kelvo::carrack;
using namespace std::chrono_literals;
using fakes::ScriptedEngine;
using tunnel::InterfaceType;
using tunnel::TunnelError;

namespace {

const std::string profile = "client\nremote 203.0.113.10 1194 udp\n";

tunnel::NetworkPath pathOn(InterfaceType type, unsigned index) {
    tunnel::NetworkPath path;
    path.status = tunnel::PathStatus::satisfied;
    path.availableInterfaces = {{"if" + std::to_string(index), index, type}};
    path.usedInterfaceTypes = {type};
    return path;
}

struct TunnelFixture : ::testing::Test {
    ManualClock clock;
    tunnel::ManualTimerDriver timers{clock};
    std::shared_ptr<fakes::FakeTunnelProvider> provider = std::make_shared<fakes::FakeTunnelProvider>();
    fakes::ScriptedEngines engines;
    fakes::FakePathMonitorFactory monitors;
    std::shared_ptr<fakes::TextLog> texts = std::make_shared<fakes::TextLog>();
    std::shared_ptr<OpenVPNTunnel> tunnel;

    void SetUp() override {
        TunnelServices services;
        services.timers = &timers;
        services.pathMonitors = monitors.factory();
        services.engines = engines.factory();
        tunnel = OpenVPNTunnel::init(
            provider, [texts = texts](const std::string& text) { texts->add(text); }, services);
    }

    // The handlers point into the fixture: let the session end before the fixture goes.
    void TearDown() override {
        if (!tunnel) return;
        std::promise<void> stopped;
        tunnel->stop([&] { stopped.set_value(); });
        EXPECT_EQ(stopped.get_future().wait_for(fakes::awaitBound), std::future_status::ready);
        release();
    }
    // Drops the tunnel and waits until work still queued for it has let it go: that work reads
    // the fixture's clock.
    void release() {
        std::weak_ptr<OpenVPNTunnel> weak = tunnel;
        tunnel.reset();
        fakes::Signal never;
        EXPECT_TRUE(never.waitUntilPolling([&] { return weak.expired(); }));
    }

    std::future<std::optional<TunnelError>> start() {
        auto promise = std::make_shared<std::promise<std::optional<TunnelError>>>();
        tunnel->start(OpenVPNConfiguration(profile, engines.factory()),
                      [promise](std::optional<TunnelError> error) { promise->set_value(error); });
        return promise->get_future();
    }
    static bool ready(std::future<std::optional<TunnelError>>& f) {
        return f.wait_for(fakes::awaitBound) == std::future_status::ready;
    }

    // A started tunnel whose session reported CONNECTED, on a first path over Wi-Fi.
    std::shared_ptr<ScriptedEngine> connected() {
        auto started = start();
        auto engine = engines.waitForSession();
        if (!engine || !monitors.last()) return nullptr;
        monitors.last()->push(pathOn(InterfaceType::wifi, 3));
        engine->run([](ScriptedEngine& e) { e.emit("CONNECTED"); });
        if (!ready(started) || started.get()) return nullptr;
        tunnel->recoverySnapshot();  // the texts posted to the recovery queue are handled
        return engine;
    }
    // Lets the recovery and control queues finish what was posted: pause and resume pass through
    // both, so once the engine saw this resume everything posted earlier was handled. It is told
    // apart from earlier resumes by counting them: a test's own pause and resume (through sleep()
    // and wake()) may still be on the control queue when settling starts.
    std::vector<std::string> callsAfterSettling(const std::shared_ptr<ScriptedEngine>& engine) {
        tunnel->recoverySnapshot();
        sleep();
        wake();
        EXPECT_TRUE(engine->waitForCallCount("resume", resumes));
        auto calls = engine->calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "resume"), static_cast<std::ptrdiff_t>(resumes));
        calls.resize(calls.size() - 2);
        return calls;
    }
    void sleep() { tunnel->pause(); }
    void wake() {
        tunnel->resume();
        ++resumes;
    }
    std::size_t resumes = 0;  // resumes the test asked of the tunnel
};

TEST_F(TunnelFixture, AChangeOfNetworkForcesOneReconnectAndTheNextWaits10s) {
    auto engine = connected();
    ASSERT_TRUE(engine);
    clock.advance(100s);
    monitors.last()->push(pathOn(InterfaceType::wiredEthernet, 4));
    EXPECT_EQ(callsAfterSettling(engine), std::vector<std::string>{"reconnect:0"});
    EXPECT_TRUE(provider->reasserting());

    engine->run([](ScriptedEngine& e) { e.emit("CONNECTED"); });
    clock.advance(9s);
    monitors.last()->push(pathOn(InterfaceType::wifi, 3));
    // Only the earlier reconnect and the settling pause and resume: nothing new.
    EXPECT_EQ(callsAfterSettling(engine), (std::vector<std::string>{"reconnect:0", "pause:device sleep", "resume"}));
    clock.advance(1s);
    monitors.last()->push(pathOn(InterfaceType::wiredEthernet, 4));
    auto calls = callsAfterSettling(engine);
    EXPECT_EQ(calls.back(), "reconnect:0");
}

TEST_F(TunnelFixture, AFailedUdpSendForcesAReconnect) {
    auto engine = connected();
    ASSERT_TRUE(engine);
    engine->run([](ScriptedEngine& e) { e.log({"UDP send exception: Network is unreachable"}); });
    EXPECT_EQ(callsAfterSettling(engine), std::vector<std::string>{"reconnect:0"});
    EXPECT_TRUE(texts->waitFor("UDP_SEND_FAILED"));
}

TEST_F(TunnelFixture, OnlyUsablePathsCountAndSleepHoldsReconnectsBack) {
    auto engine = connected();
    ASSERT_TRUE(engine);
    clock.advance(60s);
    tunnel::NetworkPath loopbackOnly = pathOn(InterfaceType::loopback, 1);
    monitors.last()->push(loopbackOnly);  // satisfied, but no usable interface: ignored
    EXPECT_EQ(tunnel->recoverySnapshot().previousPath, "wifi:3");

    sleep();
    monitors.last()->push(pathOn(InterfaceType::wiredEthernet, 4));
    auto policy = tunnel->recoverySnapshot();
    EXPECT_TRUE(policy.suspended);
    EXPECT_EQ(policy.previousPath, "wiredEthernet:4");  // followed while asleep
    wake();
    auto calls = callsAfterSettling(engine);
    EXPECT_EQ(calls, (std::vector<std::string>{"pause:device sleep", "resume"}));
}

TEST_F(TunnelFixture, ASecondStartIsRefusedWithCode3WithoutDescription) {
    auto engine = connected();
    ASSERT_TRUE(engine);
    auto second = start();
    ASSERT_TRUE(ready(second));
    auto error = second.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, TunnelError("Carrack", 3));
    EXPECT_FALSE(error->hasDescription());
    EXPECT_EQ(monitors.count(), 1u);
}

TEST_F(TunnelFixture, AFailedEngineStartStopsRecovery) {
    auto started = start();
    auto engine = engines.waitForSession();
    ASSERT_TRUE(engine);
    engine->end(true);
    ASSERT_TRUE(ready(started));
    EXPECT_EQ(started.get(), TunnelError("Carrack", 4, "Can’t connect to the VPN. Try again."));
    EXPECT_TRUE(monitors.last()->cancelled());
    EXPECT_FALSE(tunnel->recoverySnapshot().running);
}

TEST_F(TunnelFixture, StopEndsRecoveryAndTheEngine) {
    auto engine = connected();
    ASSERT_TRUE(engine);
    std::promise<void> stopped;
    tunnel->stop([&] { stopped.set_value(); });
    EXPECT_EQ(stopped.get_future().wait_for(fakes::awaitBound), std::future_status::ready);
    EXPECT_TRUE(engine->waitForStopped());
    EXPECT_TRUE(monitors.last()->cancelled());
    auto policy = tunnel->recoverySnapshot();
    EXPECT_FALSE(policy.running);
    EXPECT_TRUE(provider->cancels().empty());
}

TEST_F(TunnelFixture, DroppingTheTunnelStopsTheEngineAndTheProviderStillHearsTheTexts) {
    auto engine = connected();
    ASSERT_TRUE(engine);
    release();
    EXPECT_TRUE(engine->waitForStopped());
    EXPECT_TRUE(texts->waitFor("CORE_EXIT error=0 requested=1"));
}

}  // namespace
