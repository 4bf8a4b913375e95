// The tunnel engine against Debian's OpenVPN 2.6 server in network namespaces of the test's own:
// the start completes on CONNECTED with the pushed settings applied, pings cross the packet
// bridge, a change of network and a sleep recover the session, and a stop ends it cleanly.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "Packages/Carrack/OpenVPNTunnel.h"
#include "tests/Packages/Carrack/ScriptedEngine.h"
#include "tests/Packages/OpenVPNClientCore/IcmpPackets.h"
#include "tests/Packages/OpenVPNClientCore/Testbed.h"
#include "tests/Platform/tunnel/fakes/FakePathMonitor.h"
#include "tests/Platform/tunnel/fakes/FakeTunnelProvider.h"

using namespace kelvo;
using namespace kelvo::carrack;
using namespace std::chrono_literals;
using tunnel::InterfaceType;
using tunnel::TunnelError;

namespace {

// The longest any start or stop is waited for. Session::start turns a missing answer into an error
// instead of hanging.
constexpr auto connectBound = 30s;

// Builds a satisfied path with one interface, "if<index>", whose type is also the used type;
// pathOn(wifi, 3) therefore has the signature "wifi:3".
tunnel::NetworkPath pathOn(InterfaceType type, unsigned index) {
    tunnel::NetworkPath path;
    path.status = tunnel::PathStatus::satisfied;
    path.availableInterfaces = {{"if" + std::to_string(index), index, type}};
    path.usedInterfaceTypes = {type};
    return path;
}

// Everything runs on a thread inside the client namespace: the queues the tunnel makes start
// there too, so the core's socket lives in that namespace.
template <typename Body>
void inClientNamespace(const openvpn::testing::Testbed& bed, Body body) {
    // The lambda holds bed and body by reference; the join keeps both alive until body has
    // finished. Only the runner thread enters the namespace.
    std::thread runner([&] {
        bed.enterClientNamespace();
        body();
    });
    runner.join();
}

// Unlike the scripted tests, no engine factory is given, so the tunnel talks to the real server
// through the testbed.
struct Session {
    std::shared_ptr<fakes::FakeTunnelProvider> provider = std::make_shared<fakes::FakeTunnelProvider>();
    fakes::FakePathMonitorFactory monitors;
    // The log callback keeps its own shared pointer to the log, not a reference to this Session.
    std::shared_ptr<fakes::TextLog> texts = std::make_shared<fakes::TextLog>();
    std::shared_ptr<OpenVPNTunnel> tunnel;

    // flowQueue: the packet flow has a queue of its own, as the TUN device's flow has, and the
    // core's session then runs there beside the packet bridge.
    explicit Session(bool flowQueue = false) {
        if (flowQueue) provider->flow().setQueue(tunnel::SerialQueue::make("vpn.packet-flow"));
        TunnelServices services;
        services.pathMonitors = monitors.factory();
        tunnel = OpenVPNTunnel::init(
            provider, [texts = texts](const std::string& text) { texts->add(text); }, services);
    }
    // Also stops the tunnel when an ASSERT leaves the test body early, but waits no longer than
    // connectBound.
    ~Session() {
        std::promise<void> stopped;
        tunnel->stop([&] { stopped.set_value(); });
        stopped.get_future().wait_for(connectBound);
    }

    std::optional<TunnelError> start(const std::string& profile) {
        std::promise<std::optional<TunnelError>> done;
        tunnel->start(OpenVPNConfiguration(profile), [&](std::optional<TunnelError> error) { done.set_value(error); });
        auto result = done.get_future();
        // The "test" error with code -1 compares unequal to nullopt, so a silent start fails the
        // assertion.
        if (result.wait_for(connectBound) != std::future_status::ready) return TunnelError("test", -1, "no answer");
        return result.get();
    }

    // Sends echo requests through the packet flow until a reply comes back through it.
    bool ping(const std::string& source, const std::string& destination, std::uint16_t sequence) {
        // Each attempt uses the next sequence number, and only a reply with that number counts.
        // ping(…, 1) uses 1 to 20 and ping(…, 100) uses 100 to 119, so the calls never share
        // numbers.
        for (int attempt = 0; attempt < 20; ++attempt) {
            const std::uint16_t seq = static_cast<std::uint16_t>(sequence + attempt);
            auto datagram = openvpn::testing::echoRequest(source, destination, 77, seq);
            // Byte 3 of the request's 4-byte header is the protocol family; the header is stripped
            // and the family is handed over separately.
            const int family = datagram[3];
            provider->flow().inject({Bytes(datagram.begin() + 4, datagram.end())}, {family});
            // Up to 10 × 50 ms = 0.5 s per attempt, so at most about 10 s per ping.
            for (int wait = 0; wait < 10; ++wait) {
                for (const auto& packet : provider->flow().written()) {
                    // Rebuilds the same 4-byte header before the bytes written to the flow, so
                    // isEchoReply reads the layout that echoRequest produced.
                    Bytes framed = {0, 0, 0, static_cast<std::uint8_t>(packet.protocol)};
                    framed.insert(framed.end(), packet.bytes.begin(), packet.bytes.end());
                    if (openvpn::testing::isEchoReply(framed, destination, 77, seq)) return true;
                }
                std::this_thread::sleep_for(50ms);
            }
        }
        return false;
    }

    bool waitForReasserting(bool value, std::size_t afterEntries) {
        // Polls for up to 400 × 50 ms = 20 s. With afterEntries = before + 1, two new history
        // entries must exist: one setting reasserting and one clearing it.
        for (int i = 0; i < 400; ++i) {
            auto history = provider->reassertingHistory();
            if (history.size() > afterEntries && provider->reasserting() == value) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

class TunnelInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!openvpn::testing::Testbed::available()) GTEST_SKIP() << "needs root and openvpn";
    }
};

// The parameter becomes Session's flowQueue, so the same test runs with and without a separate
// packet-flow queue.
class TunnelInteropOnEitherLoop : public TunnelInterop, public ::testing::WithParamInterface<bool> {};

TEST_P(TunnelInteropOnEitherLoop, ConnectsCarriesPacketsRecoversAndStops) {
    openvpn::testing::Testbed bed;
    inClientNamespace(bed, [&] {
        Session session(GetParam());
        ASSERT_EQ(session.start(bed.profile()), std::nullopt);

        // The pushed settings reached the provider in one call.
        auto calls = session.provider->settingsCalls();
        // Exactly one settings call before the stop; the clearing call comes only at the end.
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_TRUE(calls[0]);
        const auto& settings = *calls[0];
        EXPECT_EQ(settings.tunnelRemoteAddress, "192.0.2.1");
        ASSERT_TRUE(settings.ipv4Settings);
        EXPECT_EQ(settings.ipv4Settings->addresses, std::vector<std::string>{"10.8.0.2"});
        EXPECT_EQ(settings.ipv4Settings->subnetMasks, std::vector<std::string>{"255.255.255.0"});
        EXPECT_EQ(settings.ipv4Settings->includedRoutes,
                  std::vector<tunnel::IPv4Route>{tunnel::IPv4Route::defaultRoute()});
        ASSERT_TRUE(settings.ipv6Settings);
        EXPECT_EQ(settings.ipv6Settings->addresses, std::vector<std::string>{"fd42:8::1000"});
        EXPECT_EQ(settings.ipv6Settings->networkPrefixLengths, std::vector<int>{64});
        ASSERT_TRUE(settings.dnsSettings);
        EXPECT_EQ(settings.dnsSettings->servers, std::vector<std::string>{"10.8.0.1"});
        EXPECT_EQ(settings.mtu, 1500);
        EXPECT_TRUE(session.texts->contains("CONNECTED fatal=0"));

        EXPECT_TRUE(session.ping("10.8.0.2", "10.8.0.1", 1));
        EXPECT_TRUE(session.ping("fd42:8::1000", "fd42:8::1", 100));

        // A move from Wi-Fi to a wired network forces one transport reconnect.
        auto before = session.provider->reassertingHistory().size();
        // The Wi-Fi path is only the baseline; the wired path is the change that forces the
        // reconnect.
        session.monitors.last()->push(pathOn(InterfaceType::wifi, 3));
        session.monitors.last()->push(pathOn(InterfaceType::wiredEthernet, 4));
        ASSERT_TRUE(session.texts->waitFor("TRANSPORT_RECOVERY_REQUESTED"));
        // The 2 waits for the second CONNECTED, the one after the reconnect.
        ASSERT_TRUE(session.texts->waitFor("CONNECTED fatal=0", 2));
        EXPECT_TRUE(session.waitForReasserting(false, before + 1));
        EXPECT_TRUE(session.ping("10.8.0.2", "10.8.0.1", 200));

        // Sleep and wake.
        before = session.provider->reassertingHistory().size();
        session.tunnel->pause();
        ASSERT_TRUE(session.texts->waitFor("PAUSE fatal=0"));
        // Pausing sets reasserting, which needs only one new history entry, hence before rather
        // than before + 1.
        EXPECT_TRUE(session.waitForReasserting(true, before));
        session.tunnel->resume();
        // The third CONNECTED follows the resume.
        ASSERT_TRUE(session.texts->waitFor("CONNECTED fatal=0", 3));
        EXPECT_TRUE(session.waitForReasserting(false, before + 1));
        EXPECT_TRUE(session.ping("fd42:8::1000", "fd42:8::1", 300));

        std::promise<void> stopped;
        session.tunnel->stop([&] { stopped.set_value(); });
        ASSERT_EQ(stopped.get_future().wait_for(connectBound), std::future_status::ready);
        calls = session.provider->settingsCalls();
        // A null last call means the settings were cleared.
        EXPECT_FALSE(calls.back());  // settings cleared at the end
        // A requested stop ends the session without cancelling the tunnel.
        EXPECT_TRUE(session.provider->cancels().empty());
        EXPECT_TRUE(session.texts->contains("CORE_EXIT error=0 requested=1"));
    });
}

INSTANTIATE_TEST_SUITE_P(SessionLoop, TunnelInteropOnEitherLoop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "OnThePacketFlowsQueue" : "OnTheCoresOwnLoop";
                         });

TEST_F(TunnelInterop, AServerNamedOtherwiseFailsTheStartAndCancelsTheTunnel) {
    // The server gets another name than the profile expects, so certificate checking fails.
    openvpn::testing::Testbed bed("wrongname-server");
    inClientNamespace(bed, [&] {
        Session session;
        const TunnelError fatal("Carrack", 6, "Can’t connect to the VPN. Try again.");
        // Code 6 is reported both to the start's callback and, as a cancel, to the provider.
        EXPECT_EQ(session.start(bed.profile()), fatal);
        ASSERT_TRUE(session.provider->waitForCancels(1));
        EXPECT_EQ(session.provider->cancels()[0], fatal);
        EXPECT_TRUE(session.texts->contains("CERT_VERIFY_FAIL fatal=1"));
        EXPECT_TRUE(session.texts->contains("CERT_VERIFY_FAIL"));
        // At most one call is allowed, for the clearing at the end; no pushed settings may reach
        // the provider.
        EXPECT_TRUE(session.provider->settingsCalls().size() <= 1);  // at most the final clearing
    });
}

}  // namespace
