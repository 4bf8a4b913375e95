/*
 * Exercises Engine directly with a RecordingClient in place of the real client. The tunnel-builder
 * callbacks collect addresses, routes, DNS servers and the MTU; tun_builder_establish turns them
 * into PacketTunnelNetworkSettings, hands them to the client and returns the descriptor the client
 * gives back, while buildSettings gives the same result without the client. Other tests check the
 * range limits on builder values, prefix-to-mask conversion, which DNS options are accepted, how
 * events and log lines become diagnostic texts, the stop object, and what happens once the
 * client's last shared_ptr is gone. tun_builder_new resets the collected state, so each build
 * starts fresh.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "Packages/Carrack/Engine.h"

using namespace kelvo;
using namespace kelvo::carrack;
using openvpn::ClientAPI::Event;
using openvpn::ClientAPI::LogInfo;

namespace {

// Records what the engine hands to its client.
class RecordingClient : public EngineClient {
public:
    // Records the settings and the calling engine, and returns the configured descriptor.
    int establish(tunnel::PacketTunnelNetworkSettings settings, Engine* source) override {
        established.push_back(std::move(settings));
        sources.push_back(source);
        return descriptor;
    }
    // Records the event name and its fatal flag; sources also collects the engine for events.
    void event(std::string name, bool fatal, Engine* source) override {
        events.emplace_back(std::move(name), fatal);
        sources.push_back(source);
    }
    void recordDiagnostic(const std::string& text) override { texts.push_back(text); }

    // What establish hands back to the engine; the first test expects 7 from
    // tun_builder_establish.
    int descriptor = 7;
    std::vector<tunnel::PacketTunnelNetworkSettings> established;
    std::vector<std::pair<std::string, bool>> events;
    std::vector<std::string> texts;
    std::vector<Engine*> sources;
};

struct EngineFixture : ::testing::Test {
    std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
    // Declared after client, so the client exists when the engine is constructed from it.
    Engine engine{client};

    // The tunnel-builder calls a server pushing IPv4, IPv6 and one DNS server makes.
    void buildTypicalTunnel() {
        ASSERT_TRUE(engine.tun_builder_new());
        ASSERT_TRUE(engine.tun_builder_set_layer(3));
        ASSERT_TRUE(engine.tun_builder_set_remote_address("203.0.113.10", false));
        ASSERT_TRUE(engine.tun_builder_add_address("10.8.0.2", 24, "10.8.0.1", false, false));
        ASSERT_TRUE(engine.tun_builder_add_address("fd42:8::1000", 64, "fd42:8::1", true, false));
        ASSERT_TRUE(engine.tun_builder_reroute_gw(true, true, Engine::RedirectGatewayDef1));
        ASSERT_TRUE(engine.tun_builder_add_route("192.168.7.0", 24, 0, false));
        // The remote's own /32 is excluded, which becomes the mask 255.255.255.255.
        ASSERT_TRUE(engine.tun_builder_exclude_route("203.0.113.10", 32, 0, false));
        ASSERT_TRUE(engine.tun_builder_exclude_route("2001:db8::", 32, 0, true));
        openvpn::DnsOptions dns;
        // Port 0 counts as the standard port and is accepted.
        dns.servers[0].addresses = {{"10.8.0.1", 0}};
        ASSERT_TRUE(engine.tun_builder_set_dns_options(dns));
        ASSERT_TRUE(engine.tun_builder_set_mtu(1500));
        ASSERT_TRUE(engine.tun_builder_set_session_name("session"));
    }
};

TEST_F(EngineFixture, EstablishHandsTheCollectedSettingsToTheClient) {
    buildTypicalTunnel();
    // The engine returns the client's descriptor unchanged.
    EXPECT_EQ(engine.tun_builder_establish(), 7);
    ASSERT_EQ(client->established.size(), 1u);
    const auto& s = client->established[0];
    EXPECT_EQ(s.tunnelRemoteAddress, "203.0.113.10");
    ASSERT_TRUE(s.ipv4Settings);
    EXPECT_EQ(s.ipv4Settings->addresses, std::vector<std::string>{"10.8.0.2"});
    EXPECT_EQ(s.ipv4Settings->subnetMasks, std::vector<std::string>{"255.255.255.0"});
    EXPECT_EQ(s.ipv4Settings->includedRoutes,
              (std::vector<tunnel::IPv4Route>{{"0.0.0.0", "0.0.0.0"}, {"192.168.7.0", "255.255.255.0"}}));
    EXPECT_EQ(s.ipv4Settings->excludedRoutes, (std::vector<tunnel::IPv4Route>{{"203.0.113.10", "255.255.255.255"}}));
    ASSERT_TRUE(s.ipv6Settings);
    EXPECT_EQ(s.ipv6Settings->addresses, std::vector<std::string>{"fd42:8::1000"});
    EXPECT_EQ(s.ipv6Settings->networkPrefixLengths, std::vector<int>{64});
    EXPECT_EQ(s.ipv6Settings->includedRoutes, (std::vector<tunnel::IPv6Route>{{"::", 0}}));
    EXPECT_EQ(s.ipv6Settings->excludedRoutes, (std::vector<tunnel::IPv6Route>{{"2001:db8::", 32}}));
    ASSERT_TRUE(s.dnsSettings);
    EXPECT_EQ(s.dnsSettings->servers, std::vector<std::string>{"10.8.0.1"});
    // A single empty match domain is set, with matchDomainsNoSearch on.
    EXPECT_EQ(s.dnsSettings->matchDomains, std::vector<std::string>{""});
    EXPECT_TRUE(s.dnsSettings->matchDomainsNoSearch);
    EXPECT_EQ(s.mtu, 1500);
    // Establish passes this engine as the source.
    EXPECT_EQ(client->sources, std::vector<Engine*>{&engine});
    EXPECT_FALSE(engine.tun_builder_persist());
}

TEST_F(EngineFixture, EstablishRefusesATunnelWithoutRemoteIPv4AddressOrDNS) {
    struct Case {
        const char* name;
        std::function<void(Engine&)> build;
    };
    // Each case leaves out one of the remote address, an IPv4 address or a DNS server, and
    // establish then returns -1.
    const std::vector<Case> cases = {
        {"no remote address",
         [](Engine& e) {
             e.tun_builder_add_address("10.8.0.2", 24, "", false, false);
             openvpn::DnsOptions dns;
             dns.servers[0].addresses = {{"10.8.0.1", 53}};
             e.tun_builder_set_dns_options(dns);
         }},
        {"no IPv4 address (IPv6 only)",
         [](Engine& e) {
             e.tun_builder_set_remote_address("203.0.113.10", false);
             e.tun_builder_add_address("fd42:8::2", 64, "", true, false);
             openvpn::DnsOptions dns;
             dns.servers[0].addresses = {{"10.8.0.1", 53}};
             e.tun_builder_set_dns_options(dns);
         }},
        {"no DNS server",
         [](Engine& e) {
             e.tun_builder_set_remote_address("203.0.113.10", false);
             e.tun_builder_add_address("10.8.0.2", 24, "", false, false);
         }},
    };
    for (const auto& c : cases) {
        // The same engine serves every case; tun_builder_new clears the previous case's values,
        // which could otherwise fill the gap.
        ASSERT_TRUE(engine.tun_builder_new());
        c.build(engine);
        EXPECT_EQ(engine.tun_builder_establish(), -1) << c.name;
    }
    // A refused establish never reaches the client.
    EXPECT_TRUE(client->established.empty());
}

TEST_F(EngineFixture, WithoutIPv6AddressesNoIPv6SettingsAndNewForgetsTheLastBuild) {
    buildTypicalTunnel();
    ASSERT_TRUE(engine.tun_builder_new());
    engine.tun_builder_set_remote_address("198.51.100.1", false);
    engine.tun_builder_add_address("10.9.0.2", 16, "", false, false);
    // With no IPv6 address, the IPv6 default route gives no IPv6 settings, and no IPv4 default
    // route is added either.
    engine.tun_builder_reroute_gw(false, true, 0);  // IPv6 default route only; no IPv6 address
    openvpn::DnsOptions dns;
    dns.servers[0].addresses = {{"10.9.0.1", 53}};
    engine.tun_builder_set_dns_options(dns);
    auto settings = engine.buildSettings();
    ASSERT_TRUE(settings);
    EXPECT_FALSE(settings->ipv6Settings);
    EXPECT_EQ(settings->ipv4Settings->addresses, std::vector<std::string>{"10.9.0.2"});
    // Prefix 16 becomes 255.255.0.0.
    EXPECT_EQ(settings->ipv4Settings->subnetMasks, std::vector<std::string>{"255.255.0.0"});
    EXPECT_TRUE(settings->ipv4Settings->includedRoutes.empty());
    EXPECT_EQ(settings->mtu, 1280);  // back to its start value
}

TEST_F(EngineFixture, BuilderCallbacksAcceptOnlyValidValues) {
    struct Case {
        const char* name;
        std::function<bool(Engine&)> call;
        bool expected;
    };
    // Limits shown here: layer 3 only; MTU 576 to 65535 inclusive; prefixes 0 to 32 for IPv4 and
    // up to 128 for IPv6, for addresses, routes and excluded routes alike.
    const std::vector<Case> cases = {
        {"layer 3", [](Engine& e) { return e.tun_builder_set_layer(3); }, true},
        {"layer 2 (bridged)", [](Engine& e) { return e.tun_builder_set_layer(2); }, false},
        {"mtu 575", [](Engine& e) { return e.tun_builder_set_mtu(575); }, false},
        {"mtu 576", [](Engine& e) { return e.tun_builder_set_mtu(576); }, true},
        {"mtu 65535", [](Engine& e) { return e.tun_builder_set_mtu(65535); }, true},
        {"mtu 65536", [](Engine& e) { return e.tun_builder_set_mtu(65536); }, false},
        {"ipv4 prefix 0", [](Engine& e) { return e.tun_builder_add_address("10.0.0.1", 0, "", false, false); }, true},
        {"ipv4 prefix 32", [](Engine& e) { return e.tun_builder_add_address("10.0.0.1", 32, "", false, false); }, true},
        {"ipv4 prefix 33", [](Engine& e) { return e.tun_builder_add_address("10.0.0.1", 33, "", false, false); },
         false},
        {"ipv4 prefix -1", [](Engine& e) { return e.tun_builder_add_address("10.0.0.1", -1, "", false, false); },
         false},
        {"ipv6 prefix 128", [](Engine& e) { return e.tun_builder_add_address("fd00::1", 128, "", true, false); }, true},
        {"ipv6 prefix 129", [](Engine& e) { return e.tun_builder_add_address("fd00::1", 129, "", true, false); },
         false},
        {"ipv4 route prefix 33", [](Engine& e) { return e.tun_builder_add_route("10.0.0.0", 33, 0, false); }, false},
        {"ipv6 route prefix 129", [](Engine& e) { return e.tun_builder_add_route("fd00::", 129, 0, true); }, false},
        {"ipv4 excluded route prefix 33",
         [](Engine& e) { return e.tun_builder_exclude_route("10.0.0.0", 33, 0, false); }, false},
        {"ipv6 excluded route prefix -1", [](Engine& e) { return e.tun_builder_exclude_route("fd00::", -1, 0, true); },
         false},
        {"socket protect", [](Engine& e) { return e.socket_protect(5, "203.0.113.10", false); }, true},
        {"pause on connection timeout", [](Engine& e) { return e.pause_on_connection_timeout(); }, false},
    };
    for (const auto& c : cases) {
        engine.tun_builder_new();
        EXPECT_EQ(c.call(engine), c.expected) << c.name;
    }
}

TEST_F(EngineFixture, RefusedValuesLeaveTheCollectedOnesAlone) {
    buildTypicalTunnel();
    // Out-of-range values return false and leave the earlier MTU 1500 and the earlier address in
    // place.
    EXPECT_FALSE(engine.tun_builder_set_mtu(70000));
    EXPECT_FALSE(engine.tun_builder_add_address("10.0.0.9", 40, "", false, false));
    auto settings = engine.buildSettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->mtu, 1500);
    EXPECT_EQ(settings->ipv4Settings->addresses, std::vector<std::string>{"10.8.0.2"});
}

TEST(EngineMasks, PrefixLengthsBecomeDottedMasks) {
    EXPECT_EQ(dottedMask(0), "0.0.0.0");
    EXPECT_EQ(dottedMask(1), "128.0.0.0");
    // 23 one-bits: two full octets, then seven bits give 254 in the third octet.
    EXPECT_EQ(dottedMask(23), "255.255.254.0");
    EXPECT_EQ(dottedMask(32), "255.255.255.255");
    // Prefixes above 32 have no mask.
    EXPECT_EQ(dottedMask(33), std::nullopt);
}

TEST_F(EngineFixture, DnsOptionsAcceptOnlyPlainServersOnTheStandardPort) {
    using Transport = openvpn::DnsServer::Transport;
    struct Case {
        const char* name;
        std::vector<openvpn::DnsAddress> addresses;
        Transport transport;
        bool accepted;
    };
    // Port 0 or 53 with an unset or plain transport is accepted; any other port or an encrypted
    // transport refuses the whole set.
    const std::vector<Case> cases = {
        {"port 0", {{"10.8.0.1", 0}}, Transport::Unset, true},
        {"port 53", {{"10.8.0.1", 53}}, Transport::Plain, true},
        {"port 853", {{"10.8.0.1", 853}}, Transport::Plain, false},
        {"one address on another port spoils the set", {{"10.8.0.1", 53}, {"10.8.0.2", 5353}}, Transport::Unset, false},
        {"DNS over TLS", {{"10.8.0.1", 53}}, Transport::TLS, false},
        {"DNS over HTTPS", {{"10.8.0.1", 0}}, Transport::HTTPS, false},
    };
    for (const auto& c : cases) {
        openvpn::DnsOptions dns;
        // Key 5 is just one server slot; the next test shows that keys set the server order.
        dns.servers[5].addresses = c.addresses;
        dns.servers[5].transport = c.transport;
        EXPECT_EQ(engine.tun_builder_set_dns_options(dns), c.accepted) << c.name;
    }
}

TEST_F(EngineFixture, DnsServersKeepPriorityOrderAndEveryAddress) {
    buildTypicalTunnel();
    openvpn::DnsOptions dns;
    // Inserted out of order: key 1 comes before key 10, and every address of a server is kept in
    // its own order, IPv6 included.
    dns.servers[10].addresses = {{"10.8.0.3", 53}};
    dns.servers[1].addresses = {{"10.8.0.1", 0}, {"fd42:8::1", 53}};
    // Search domains do not stop the options from being accepted.
    dns.search_domains = {{"example.internal"}};
    ASSERT_TRUE(engine.tun_builder_set_dns_options(dns));
    EXPECT_EQ(engine.buildSettings()->dnsSettings->servers,
              (std::vector<std::string>{"10.8.0.1", "fd42:8::1", "10.8.0.3"}));
}

TEST_F(EngineFixture, EventsBecomeTextsAndReachTheClient) {
    // Event fields as used here: error flag, fatal flag, name, info; each event gives one "name
    // fatal=N" text and one call to event.
    engine.event(Event{false, false, "CONNECTED", ""});
    engine.event(Event{true, true, "AUTH_FAILED", "bad"});
    engine.event(Event{false, false, std::string("\xff\xfe"), ""});
    // A name that is not valid UTF-8 is passed on as empty, giving the text " fatal=0".
    EXPECT_EQ(client->texts, (std::vector<std::string>{"CONNECTED fatal=0", "AUTH_FAILED fatal=1", " fatal=0"}));
    EXPECT_EQ(client->events,
              (std::vector<std::pair<std::string, bool>>{{"CONNECTED", false}, {"AUTH_FAILED", true}, {"", false}}));
}

TEST_F(EngineFixture, LogLinesBecomeKeywordsNeverTheLineItself) {
    struct Case {
        std::string line;
        std::vector<std::string> expected;
    };
    // Each line gives only fixed keywords found in it. The same error code gives none without the
    // "mbed TLS" prefix, and matching is case-sensitive, so the lower-case line gives none.
    const std::vector<Case> cases = {
        {"UDP send exception: Network is unreachable 10.0.0.1", {"UDP_SEND_FAILED", "exception"}},
        {"TLS handshake failed with peer", {"handshake", "handshake failed"}},
        {"mbed TLS: SSL read error -0x7880 (MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)",
         {"mbed TLS", "-0x7880", "MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY"}},
        {"SSL read error -0x7880", {}},
        {"TLS_ERROR: exception while reading", {"TLS_ERROR", "exception"}},
        {"Session invalidated: KEY_STATE_ERROR", {"KEY_STATE_ERROR", "Session invalidated"}},
        {"Peer Connection Initiated with 203.0.113.10:1194", {}},
        {"tls_error lower case", {}},
    };
    for (const auto& c : cases) {
        // Cleared so each case checks only the texts from its own line.
        client->texts.clear();
        engine.log(LogInfo{c.line});
        EXPECT_EQ(client->texts, c.expected) << c.line;
    }
}

TEST(EngineWithoutClient, DropsTextsAndEventsAndNeverEstablishes) {
    auto client = std::make_shared<RecordingClient>();
    Engine engine{client};
    // The engine keeps no reference that holds the client alive: after this reset establish gives
    // -1, and the event and log calls below must simply return.
    client.reset();  // the client is gone
    engine.tun_builder_new();
    engine.tun_builder_set_remote_address("203.0.113.10", false);
    engine.tun_builder_add_address("10.8.0.2", 24, "", false, false);
    openvpn::DnsOptions dns;
    dns.servers[0].addresses = {{"10.8.0.1", 53}};
    engine.tun_builder_set_dns_options(dns);
    EXPECT_EQ(engine.tun_builder_establish(), -1);
    engine.event(Event{false, false, "CONNECTED", ""});
    engine.log(LogInfo{"UDP send exception: x"});
}

TEST_F(EngineFixture, ExternalKeysAreNeverSuppliedAndTheStopObjectIsTheSessions) {
    openvpn::ClientAPI::ExternalPKICertRequest cert;
    // Certificate and sign requests are both refused with error set and an empty result.
    engine.external_pki_cert_request(cert);
    EXPECT_TRUE(cert.error);
    EXPECT_TRUE(cert.cert.empty());
    openvpn::ClientAPI::ExternalPKISignRequest sign;
    sign.data = "AAAA";
    engine.external_pki_sign_request(sign);
    EXPECT_TRUE(sign.error);
    EXPECT_TRUE(sign.sig.empty());

    // get_async_stop returns the same object each time, and it is triggered only by stopSession.
    openvpn::Stop* stop = engine.get_async_stop();
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop, engine.get_async_stop());
    EXPECT_FALSE(stop->is_triggered());
    engine.stopSession();
    EXPECT_TRUE(stop->is_triggered());
}

TEST(EngineUtf8, RemoteAddressThatIsNotUtf8BecomesEmpty) {
    EXPECT_TRUE(isValidUtf8("203.0.113.10"));
    EXPECT_TRUE(isValidUtf8("caf\xc3\xa9"));
    EXPECT_FALSE(isValidUtf8("\xc0\xaf"));      // overlong
    EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));  // surrogate
    EXPECT_FALSE(isValidUtf8("\xe2\x82"));      // cut short

    auto client = std::make_shared<RecordingClient>();
    Engine engine{client};
    engine.tun_builder_new();
    // The setter accepts the address, but the settings carry an empty remote address in its place;
    // buildSettings still returns settings.
    EXPECT_TRUE(engine.tun_builder_set_remote_address("\xff", false));
    engine.tun_builder_add_address("10.8.0.2", 24, "", false, false);
    openvpn::DnsOptions dns;
    dns.servers[0].addresses = {{"10.8.0.1", 53}};
    engine.tun_builder_set_dns_options(dns);
    ASSERT_TRUE(engine.buildSettings());
    EXPECT_EQ(engine.buildSettings()->tunnelRemoteAddress, "");
}

}  // namespace
