/*
 * Drives CRKClient against a fake tunnel provider, a manual clock and timer driver, and scripted
 * engines, checking profile validation, the session lifecycle, packet bridging and the error codes
 * each failure yields. Harness builds one client per test, routes its diagnostic texts into a
 * shared log, and turns the start and stop completion callbacks into futures, so a test can wait
 * with a bound or check that nothing has completed yet. Tests make the engine act through run or
 * post, then read what the provider recorded: settings calls, cancels and reasserting changes.
 * Harness teardown answers any held settings call and stops the client, so no session outlives the
 * harness.
 */
#include <poll.h>
#include <sys/socket.h>

#include <future>

#include <gtest/gtest.h>

#include "Packages/Carrack/CRKClient.h"
#include "Packages/Carrack/EngineError.h"
#include "tests/Packages/Carrack/ScriptedEngine.h"
#include "tests/Platform/tunnel/fakes/FakeTunnelProvider.h"

using namespace kelvo;
using namespace kelvo::carrack;
using namespace std::chrono_literals;
using fakes::ScriptedEngine;
using tunnel::TunnelError;

namespace {

// Profile given to every start; the first session test checks that the engine receives it
// unchanged.
const std::string clientProfile = "client\nremote 203.0.113.10 1194 udp\n";

struct Harness {
    // The timers read this clock, so the 15 s establish limit passes only when a test calls
    // timers.advance.
    ManualClock clock;
    tunnel::ManualTimerDriver timers{clock};
    // Held as a shared_ptr the test can reset, which makes the client see the provider as gone.
    std::shared_ptr<fakes::FakeTunnelProvider> provider = std::make_shared<fakes::FakeTunnelProvider>();
    // Creates the scripted engines and counts the sessions; validation builds its engines from the
    // same factory.
    fakes::ScriptedEngines engines;
    std::shared_ptr<CRKClient> client;
    // Shared so the handler's copy keeps the log alive even if the client calls it late.
    std::shared_ptr<fakes::TextLog> texts = std::make_shared<fakes::TextLog>();

    Harness() {
        CRKClientOptions options;
        // The client keeps a pointer into the harness, which is one more reason the destructor
        // stops the session first.
        options.timers = &timers;
        options.engines = engines.factory();
        client = CRKClient::initWithProvider(provider, options);
        // Captures the shared_ptr by value, not this, so the handler does not depend on the
        // harness address.
        client->setDiagnosticHandler([texts = texts](const std::string& text) { texts->add(text); });
    }

    // The handler points into the harness: let any session end before the harness goes.
    ~Harness() {
        if (!client) return;
        if (provider) {
            provider->holdSettings(false);  // a clearing call must not wait for the test
            while (provider->heldCount() > 0) provider->answerHeld();
        }
        // Teardown fails the test if the stop completion does not arrive within fakes::awaitBound.
        auto stopped = stop();
        EXPECT_TRUE(ready(stopped));
    }

    std::future<std::optional<TunnelError>> start() {
        // Shared so the callback can outlive this call; a second set_value would throw, so the
        // test relies on each completion arriving once.
        auto promise = std::make_shared<std::promise<std::optional<TunnelError>>>();
        client->startWithConfiguration(clientProfile,
                                       [promise](std::optional<TunnelError> error) { promise->set_value(error); });
        return promise->get_future();
    }
    std::future<void> stop() {
        auto promise = std::make_shared<std::promise<void>>();
        client->stopWithCompletion([promise] { promise->set_value(); });
        return promise->get_future();
    }
    template <typename T>
    static bool ready(std::future<T>& future) {
        // Blocks for at most fakes::awaitBound; false means the completion never came.
        return future.wait_for(fakes::awaitBound) == std::future_status::ready;
    }
    template <typename T>
    static bool pending(std::future<T>& future) {
        // Zero wait: true only if the future has not been satisfied yet, without blocking.
        return future.wait_for(0s) == std::future_status::timeout;
    }
    // Waits until the control queue has handled everything posted before: a start while a
    // session exists is refused there without touching the session.
    void settleControl() {
        auto refused = start();
        // ASSERTs here only leave this helper, but gtest still records them as failures of the
        // calling test.
        ASSERT_TRUE(ready(refused));
        ASSERT_TRUE(refused.get());
    }
    bool waitForText(const std::string& text) { return texts->waitFor(text); }
    bool hasText(const std::string& text) { return texts->contains(text); }

    // A running session whose tunnel is established; returns the engine and the descriptor.
    std::shared_ptr<ScriptedEngine> establishedSession(std::future<std::optional<TunnelError>>& started,
                                                       int& descriptor) {
        started = start();
        // Null when no session engine appears; the callers assert on that.
        auto engine = engines.waitForSession();
        if (!engine) return nullptr;
        // run waits for the closure, so descriptor is already set when this returns; buildTunnel
        // gives -1 when establishing fails.
        engine->run([&](ScriptedEngine& e) { descriptor = e.buildTunnel(); });
        return engine;
    }
};

// Harness is a base, so its destructor runs after the test body, while the fixture is being torn
// down.
struct ClientFixture : ::testing::Test, Harness {};

TEST(ClientValidation, AcceptsOnlyProfilesThatConnectOnTheirOwn) {
    struct Case {
        const char* name;
        std::string profile;
        std::function<void(openvpn::ClientAPI::EvalConfig&)> evaluation;
        std::optional<TunnelError> expected;
    };
    // Code 1 is the size check, code 2 the evaluation check; both cases below show their exact
    // messages.
    const TunnelError sizeError("Carrack", 1, "Can’t connect to the VPN. Try again.");
    const TunnelError invalid("Carrack", 2, "Invalid VPN profile. Reconnect.");
    const auto none = [](openvpn::ClientAPI::EvalConfig&) {};
    // 128000 bytes passes and 128001 fails, so the limit is inclusive at 128000; an empty profile
    // also fails the size check with code 1.
    const std::vector<Case> cases = {
        {"accepted", clientProfile, none, std::nullopt},
        {"empty", "", none, sizeError},
        {"128000 bytes pass the size check", std::string(128000, 'x'), none, std::nullopt},
        {"128001 bytes", std::string(128001, 'x'), none, sizeError},
        {"evaluation error", clientProfile, [](auto& e) { e.error = true; }, invalid},
        {"needs a user name and password", clientProfile, [](auto& e) { e.autologin = false; }, invalid},
        {"external key", clientProfile, [](auto& e) { e.externalPki = true; }, invalid},
        {"key password", clientProfile, [](auto& e) { e.privateKeyPasswordRequired = true; }, invalid},
    };
    for (const auto& c : cases) {
        // A fresh factory per case keeps one case's evaluation flags out of the next.
        fakes::ScriptedEngines engines;
        c.evaluation(engines.evaluation);
        std::optional<TunnelError> error;
        // Static check: returns whether the profile is accepted and fills error only when it is
        // refused.
        const bool accepted = CRKClient::validateConfiguration(c.profile, error, engines.factory());
        // Accepted exactly when the case expects no error.
        EXPECT_EQ(accepted, !c.expected) << c.name;
        EXPECT_EQ(error, c.expected) << c.name;
        EXPECT_EQ(engines.sessionCount(), 0u) << c.name;  // only throw-away engines
    }
    // coreVersion reports the client core's version as a plain string.
    EXPECT_EQ(CRKClient::coreVersion(), "3.11.8");
}

TEST_F(ClientFixture, ASessionConnectsAppliesItsSettingsAndBridgesPackets) {
    std::future<std::optional<TunnelError>> started;
    int descriptor = -1;
    auto engine = establishedSession(started, descriptor);
    ASSERT_TRUE(engine);
    ASSERT_GE(descriptor, 0);

    // The session's engine got the fixed client configuration.
    ASSERT_EQ(engine->configs().size(), 1u);
    const auto config = engine->configs()[0];
    EXPECT_EQ(config.content, clientProfile);
    EXPECT_EQ(config.guiVersion, "Carrack 0.1");
    EXPECT_EQ(config.connTimeout, 15);
    EXPECT_FALSE(config.tunPersist);
    EXPECT_EQ(config.compressionMode, "no");
    EXPECT_EQ(config.tlsVersionMinOverride, "tls_1_2");
    EXPECT_EQ(config.tlsCertProfileOverride, "preferred");

    auto settings = provider->settingsCalls();
    ASSERT_EQ(settings.size(), 1u);
    ASSERT_TRUE(settings[0]);
    // The settings the provider receives carry the tunnel's remote address.
    EXPECT_EQ(settings[0]->tunnelRemoteAddress, "203.0.113.10");
    EXPECT_TRUE(pending(started));  // not before CONNECTED

    // CONNECTED is the event that completes the start with no error and writes the text "CONNECTED
    // fatal=0".
    engine->run([](ScriptedEngine& e) { e.emit("CONNECTED"); });
    ASSERT_TRUE(ready(started));
    EXPECT_EQ(started.get(), std::nullopt);
    EXPECT_TRUE(hasText("CONNECTED fatal=0"));

    // System -> core through the read loop and the bridge.
    ASSERT_TRUE(provider->flow().waitForReadRequests(1));
    // One packet with protocol 2 enters from the system side and appears on the descriptor behind
    // a 4-byte big-endian protocol header: 4 + 4 payload bytes = 8.
    provider->flow().inject({Bytes{0x45, 1, 2, 3}}, {2});
    pollfd readable{descriptor, POLLIN, 0};
    // Poll timeout is fakes::awaitBound in milliseconds; exactly one descriptor must become
    // readable.
    ASSERT_EQ(::poll(&readable, 1, int(std::chrono::milliseconds(fakes::awaitBound).count())), 1);
    std::uint8_t buffer[64];
    ASSERT_EQ(::recv(descriptor, buffer, sizeof buffer, 0), 8);
    EXPECT_EQ(Bytes(buffer, buffer + 8), (Bytes{0, 0, 0, 2, 0x45, 1, 2, 3}));
    // Core -> system.
    const std::uint8_t reply[] = {0, 0, 0, 30, 0x60, 9};
    ASSERT_EQ(::send(descriptor, reply, sizeof reply, 0), 6);
    ASSERT_TRUE(provider->flow().waitForWritten(1));
    EXPECT_EQ(provider->flow().written()[0], (fakes::FakePacketFlow::Packet{Bytes{0x60, 9}, 30}));

    // A requested stop ends the core with requested=1 and error=0, then clears the settings with a
    // null second call.
    auto stopped = stop();
    ASSERT_TRUE(engine->waitForStopped());
    ASSERT_TRUE(ready(stopped));
    EXPECT_TRUE(hasText("CORE_EXIT error=0 requested=1"));
    settings = provider->settingsCalls();
    ASSERT_EQ(settings.size(), 2u);
    EXPECT_FALSE(settings[1]);                 // cleared at the end
    EXPECT_TRUE(provider->cancels().empty());  // a requested stop does not cancel the tunnel
    EXPECT_FALSE(provider->reasserting());
}

TEST_F(ClientFixture, ASecondStartIsRefusedAndTheRunningSessionGoesOn) {
    // The first start stays pending until CONNECTED; meanwhile the second start is refused with
    // code 3.
    auto first = start();
    auto engine = engines.waitForSession();
    ASSERT_TRUE(engine && engine->waitForRunning());
    auto second = start();
    ASSERT_TRUE(ready(second));
    EXPECT_EQ(second.get(), TunnelError("Carrack", 3, "Can’t connect to the VPN. Try again."));
    engine->run([](ScriptedEngine& e) { e.emit("CONNECTED"); });
    ASSERT_TRUE(ready(first));
    EXPECT_EQ(first.get(), std::nullopt);
    // Exactly one session: the refused start never created an engine.
    EXPECT_EQ(engines.sessionCount(), 1u);
}

TEST_F(ClientFixture, StopDuringTheStartCancelsTheStartButNotTheTunnel) {
    auto started = start();
    auto engine = engines.waitForSession();
    ASSERT_TRUE(engine && engine->waitForRunning());
    // Two stops while the start is pending: the start fails with code 3072 and both stops
    // complete.
    auto first = stop();
    auto second = stop();
    ASSERT_TRUE(ready(started));
    EXPECT_EQ(started.get(), TunnelError("Carrack", 3072, "Connection cancelled."));
    EXPECT_TRUE(ready(first));
    EXPECT_TRUE(ready(second));
    // Cancelling the start does not cancel the tunnel, and no CANCEL_TUNNEL text is written.
    EXPECT_TRUE(provider->cancels().empty());
    EXPECT_FALSE(hasText("CANCEL_TUNNEL code=3072"));

    auto idle = stop();  // no session left: at once
    EXPECT_TRUE(ready(idle));
}

TEST_F(ClientFixture, AFatalEventEndsTheSessionWithCode6AndCancelsTheTunnel) {
    std::future<std::optional<TunnelError>> started;
    int descriptor = -1;
    auto engine = establishedSession(started, descriptor);
    ASSERT_TRUE(engine);
    engine->run([](ScriptedEngine& e) { e.emit("CONNECTED"); });
    ASSERT_TRUE(ready(started));
    // A fatal event makes the client stop the core itself, so the exit text shows requested=0, and
    // it cancels the tunnel with code 6.
    engine->run([](ScriptedEngine& e) { e.emit("AUTH_FAILED", true); });
    ASSERT_TRUE(engine->waitForStopped());  // the client triggered the core's stop
    ASSERT_TRUE(provider->waitForCancels(1));
    EXPECT_EQ(provider->cancels()[0], TunnelError("Carrack", 6, "Can’t connect to the VPN. Try again."));
    EXPECT_TRUE(hasText("AUTH_FAILED fatal=1"));
    EXPECT_TRUE(waitForText("CANCEL_TUNNEL code=6"));
    EXPECT_TRUE(hasText("CORE_EXIT error=0 requested=0"));
}

// Plain TEST with a Harness per case, so each case starts from a fresh client, provider and log.
TEST(Client, AConnectThatEndsByItselfFailsTheStartAndCancelsTheTunnel) {
    struct Case {
        const char* name;
        bool error, throwing;
        long code;
        const char* exitText;
    };
    // A core that ends by itself with an error or an exception gives code 4 and error=1; one that
    // ends cleanly gives code 5 and error=0.
    for (const auto& c : std::vector<Case>{{"error", true, false, 4, "CORE_EXIT error=1 requested=0"},
                                           {"exception", false, true, 4, "CORE_EXIT error=1 requested=0"},
                                           {"no error", false, false, 5, "CORE_EXIT error=0 requested=0"}}) {
        Harness h;
        auto started = h.start();
        auto engine = h.engines.waitForSession();
        ASSERT_TRUE(engine) << c.name;
        // The engine ends on its own, before any CONNECTED event.
        engine->end(c.error, c.throwing);
        ASSERT_TRUE(Harness::ready(started)) << c.name;
        const TunnelError expected("Carrack", c.code, "Can’t connect to the VPN. Try again.");
        EXPECT_EQ(started.get(), expected) << c.name;
        ASSERT_TRUE(h.provider->waitForCancels(1)) << c.name;
        // The start failure and the tunnel cancel carry the same error.
        EXPECT_EQ(h.provider->cancels()[0], expected) << c.name;
        EXPECT_TRUE(h.hasText(c.exitText)) << c.name;
        EXPECT_TRUE(h.hasText("CANCEL_TUNNEL code=" + std::to_string(c.code))) << c.name;
    }
}

TEST_F(ClientFixture, ASessionEvaluationErrorRefusesTheStartWithCode2) {
    openvpn::ClientAPI::EvalConfig failing;
    failing.error = true;
    // sessionEvaluation affects only session engines, and its failure is reported as code 2 with
    // the generic message, not the invalid-profile one.
    engines.sessionEvaluation = failing;
    auto started = start();
    ASSERT_TRUE(ready(started));
    EXPECT_EQ(started.get(), TunnelError("Carrack", 2, "Can’t connect to the VPN. Try again."));
    // Nothing runs: a later stop completes at once.
    auto stopped = stop();
    EXPECT_TRUE(ready(stopped));
}

TEST_F(ClientFixture, StartIsRefusedOnceTheProviderIsGone) {
    // Drops the harness reference; the destructor then skips the held-settings cleanup because
    // provider is null.
    provider.reset();
    auto started = start();
    ASSERT_TRUE(ready(started));
    // A start without a provider is refused with code 3.
    EXPECT_EQ(started.get(), TunnelError("Carrack", 3, "Can’t connect to the VPN. Try again."));
}

TEST_F(ClientFixture, EstablishGivesUpAfter15sOnTheVirtualClockAndALateAnswerMakesNoBridge) {
    // The provider keeps each settings call unanswered until answerHeld.
    provider->holdSettings(true);
    auto started = start();
    auto engine = engines.waitForSession();
    ASSERT_TRUE(engine);
    std::promise<int> result;
    // post, not run, because buildTunnel stays blocked on the held settings until the answer or
    // the timer.
    engine->post([&](ScriptedEngine& e) { result.set_value(e.buildTunnel()); });
    auto descriptor = result.get_future();
    ASSERT_TRUE(provider->waitForHeld(1));
    ASSERT_TRUE(timers.waitForArmed(1));
    // At 14 s the limit has not passed; the extra second reaches 15 s and establish gives up with
    // -1.
    timers.advance(14s);
    EXPECT_TRUE(pending(descriptor));
    timers.advance(1s);
    ASSERT_TRUE(ready(descriptor));
    EXPECT_EQ(descriptor.get(), -1);

    // The late answer must not start a bridge; settleControl makes sure it has been handled before
    // the check.
    provider->answerHeld();  // too late
    settleControl();
    EXPECT_EQ(provider->flow().readRequests(), 0);  // no bridge, so no read loop
    // The session still runs, so CONNECTED still completes the start.
    engine->run([](ScriptedEngine& e) { e.emit("CONNECTED"); });
    ASSERT_TRUE(ready(started));
}

TEST_F(ClientFixture, AnAnswerWithinTheLimitGivesTheDescriptor) {
    provider->holdSettings(true);
    auto started = start();
    auto engine = engines.waitForSession();
    ASSERT_TRUE(engine);
    std::promise<int> result;
    engine->post([&](ScriptedEngine& e) { result.set_value(e.buildTunnel()); });
    auto descriptor = result.get_future();
    ASSERT_TRUE(provider->waitForHeld(1));
    ASSERT_TRUE(timers.waitForArmed(1));
    // The answer at 14.9 s is within the limit, and the armed timer is cancelled once the
    // descriptor is returned.
    timers.advance(14900ms);
    provider->answerHeld();
    ASSERT_TRUE(ready(descriptor));
    EXPECT_GE(descriptor.get(), 0);
    EXPECT_EQ(timers.armedCount(), 0u);
}

TEST_F(ClientFixture, RefusedSettingsAreRecordedWithTheirCodeAndFailTheEstablish) {
    provider->failSettings(TunnelError("NEVPNErrorDomain", 5, "The tunnel could not be configured."));
    std::future<std::optional<TunnelError>> started;
    // Starts at 0, so the expected -1 proves establish wrote the failure.
    int descriptor = 0;
    auto engine = establishedSession(started, descriptor);
    ASSERT_TRUE(engine);
    EXPECT_EQ(descriptor, -1);
    // The provider's error code 5 appears in the recorded text.
    EXPECT_TRUE(hasText("NETWORK_SETTINGS_FAILED:5"));
}

TEST_F(ClientFixture, AFailedClearingAtTheEndIsOnlyRecorded) {
    // Only the clearing call fails; setting up the tunnel works as usual.
    provider->failClear(TunnelError("NEVPNErrorDomain", 1));
    std::future<std::optional<TunnelError>> started;
    int descriptor = -1;
    auto engine = establishedSession(started, descriptor);
    ASSERT_TRUE(engine);
    auto stopped = stop();
    // The stop still completes; the failed clearing only leaves a text.
    ASSERT_TRUE(ready(stopped));
    EXPECT_TRUE(hasText("NETWORK_SETTINGS_CLEANUP_FAILED"));
}

TEST_F(ClientFixture, ReassertingFollowsEventsAndForcedReconnects) {
    auto started = start();
    auto engine = engines.waitForSession();
    ASSERT_TRUE(engine);
    // Six events give five history entries (false, true, false, true, false), so RESUME adds none
    // in this sequence.
    engine->run([](ScriptedEngine& e) {
        e.emit("CONNECTED");
        e.emit("RECONNECTING");
        e.emit("CONNECTED");
        e.emit("PAUSE");
        e.emit("RESUME");
        e.emit("CONNECTED");
    });
    ASSERT_TRUE(ready(started));
    settleControl();
    EXPECT_EQ(provider->reassertingHistory(), (std::vector<bool>{false, true, false, true, false}));

    // Each request is forwarded to the engine with its argument, seen in calls() as "reconnect:0",
    // "pause:device sleep" and "resume"; afterwards reasserting is on.
    client->reconnect();
    client->pause();
    client->resume();
    ASSERT_TRUE(engine->waitForCalls(3));
    EXPECT_EQ(engine->calls(), (std::vector<std::string>{"reconnect:0", "pause:device sleep", "resume"}));
    EXPECT_TRUE(provider->reasserting());
    EXPECT_TRUE(hasText("TRANSPORT_RECOVERY_REQUESTED"));

    // Once a stop is requested, reconnects and events are ignored.
    auto stopped = stop();
    client->reconnect();
    ASSERT_TRUE(ready(stopped));
    // The reconnect after the stop is not forwarded: still three calls.
    EXPECT_EQ(engine->calls().size(), 3u);
    EXPECT_FALSE(provider->reasserting());
}

TEST_F(ClientFixture, RequestsWithoutASessionDoNothing) {
    // With no session these return without touching the provider or writing a text.
    client->reconnect();
    client->pause();
    client->resume();
    auto stopped = stop();  // after the three on the control queue
    ASSERT_TRUE(ready(stopped));
    EXPECT_TRUE(provider->reassertingHistory().empty());
    EXPECT_FALSE(hasText("TRANSPORT_RECOVERY_REQUESTED"));
}

}  // namespace
