// Reading the server's pushed options and turning them into tunnel-builder calls.
#include <gtest/gtest.h>

#include "Packages/OpenVPNClientCore/ClientAPI.h"
#include "Packages/OpenVPNClientCore/PushReply.h"
#include "Packages/OpenVPNClientCore/TunPlan.h"

namespace openvpn {
namespace {

// What Debian's 2.6 server pushes for the project's server configuration.
constexpr const char* kReply =
    "PUSH_REPLY,dhcp-option DNS 10.8.0.1,redirect-gateway def1 ipv6,tun-ipv6,route-gateway 10.8.0.1,topology "
    "subnet,ping 10,ping-restart 60,ifconfig-ipv6 fd42:8::1000/64 fd42:8::1,ifconfig 10.8.0.2 "
    "255.255.255.0,peer-id 0,cipher AES-256-GCM,protocol-flags cc-exit tls-ekm dyn-tls-crypt,tun-mtu 1500";

// Feeds the parts to one collector in order and fails the test if add reports the reply complete
// before the last part, or not after it. Only then are the gathered options parsed, so every
// caller gets a fully joined reply.
PushedOptions parse(std::initializer_list<const char*> parts) {
    PushReplyCollector collector;
    bool done = false;
    for (auto* part : parts) {
        EXPECT_FALSE(done) << "complete before the last part";
        done = collector.add(part);
    }
    EXPECT_TRUE(done);
    return parsePushedOptions(collector.options());
}

TEST(PushReply, ReadsWhatA26ServerPushes) {
    auto p = parse({kReply});
    ASSERT_TRUE(p.ipv4Local);
    EXPECT_EQ(*p.ipv4Local, "10.8.0.2");
    EXPECT_EQ(p.ipv4PrefixLength, 24);
    EXPECT_EQ(p.ipv4Gateway, "10.8.0.1");
    EXPECT_FALSE(p.net30);
    ASSERT_TRUE(p.ipv6Local);
    // The ifconfig-ipv6 words split into the local address, the prefix after the slash, and the
    // gateway.
    EXPECT_EQ(*p.ipv6Local, "fd42:8::1000");
    EXPECT_EQ(p.ipv6PrefixLength, 64);
    EXPECT_EQ(p.ipv6Gateway, "fd42:8::1");
    // "redirect-gateway def1 ipv6" sets the redirect for both families with the def1 flag, yet
    // adds nothing to routes, as the last check shows.
    EXPECT_TRUE(p.redirectGateway);
    EXPECT_TRUE(p.redirectIPv4);
    EXPECT_TRUE(p.redirectIPv6);
    EXPECT_EQ(p.redirectFlags, ClientAPI::OpenVPNClient::RedirectGatewayDef1);
    ASSERT_EQ(p.dns.servers.size(), 1u);
    ASSERT_EQ(p.dns.servers.begin()->second.addresses.size(), 1u);
    EXPECT_EQ(p.dns.servers.begin()->second.addresses[0].address, "10.8.0.1");
    // A DNS address pushed without a port reads as port 0.
    EXPECT_EQ(p.dns.servers.begin()->second.addresses[0].port, 0u);
    EXPECT_EQ(p.peerId, 0u);
    EXPECT_EQ(p.cipher, "AES-256-GCM");
    // The protocol-flags words each set their own flag.
    EXPECT_TRUE(p.tlsEkm);
    EXPECT_TRUE(p.ccExit);
    EXPECT_TRUE(p.dynTlsCrypt);
    EXPECT_EQ(p.tunMtu, 1500);
    EXPECT_EQ(p.ping, 10);
    EXPECT_EQ(p.pingRestart, 60);
    EXPECT_TRUE(p.routes.empty());
}

TEST(PushReply, JoinsContinuedParts) {
    // Each part ends in push-continuation, where 2 marks more to come and 1 the last. The three
    // parts join into one option list, and routes keep the order they were pushed in across parts.
    auto p = parse({"PUSH_REPLY,route 10.1.0.0 255.255.0.0,push-continuation 2",
                    "PUSH_REPLY,route-ipv6 2001:db8::/32,key-derivation tls-ekm,push-continuation 2",
                    "PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5,route 192.168.7.0 255.255.255.0 10.8.0.5 7,"
                    "push-continuation 1"});
    ASSERT_EQ(p.routes.size(), 3u);
    EXPECT_EQ(p.routes[0].address, "10.1.0.0");
    EXPECT_EQ(p.routes[0].prefixLength, 16);
    EXPECT_TRUE(p.routes[1].ipv6);
    EXPECT_EQ(p.routes[1].prefixLength, 32);
    EXPECT_EQ(p.routes[2].metric, 7);
    // key-derivation tls-ekm sets tlsEkm just as the protocol-flags word does, while ccExit stays
    // off.
    EXPECT_TRUE(p.tlsEkm);
    EXPECT_FALSE(p.ccExit);
    // no topology pushed: net30, the second ifconfig word is the peer
    EXPECT_TRUE(p.net30);
    EXPECT_EQ(p.ipv4PrefixLength, 30);
    EXPECT_EQ(p.ipv4Gateway, "10.8.0.5");
}

// A server may continue a reply for ever: what is kept of it has a bound, and a reply past it is
// refused rather than grown without end. Thousands of DNS servers fit.
TEST(PushReply, AReplyPastItsBoundIsRefused) {
    std::string part = "PUSH_REPLY";
    for (int i = 0; i < 3000; ++i)
        part += ",dhcp-option DNS 10.200." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    // The temporary string behind c_str() lives until parse returns, which covers every use of the
    // pointer.
    auto p = parse({(part + ",push-continuation 2").c_str(), kReply});
    EXPECT_EQ(p.dns.servers.size(), 3001u);

    PushReplyCollector c;
    // Each part carries one 60000-byte option and asks for more, so a hundred of them pass the
    // bound and add throws.
    const std::string full = "PUSH_REPLY," + std::string(60000, 'x') + ",push-continuation 2";
    EXPECT_THROW(
        {
            for (int i = 0; i < 100; ++i) c.add(full);
        },
        PushError);
    // After the throw, the collector holds no more of these options than the number of 60000-byte
    // parts that fit in the limit.
    EXPECT_LE(c.options().size(), PushReplyCollector::limit / 60000);
}

TEST(PushReply, ReadsDnsOptions) {
    auto p =
        parse({"PUSH_REPLY,dns server 1 address 10.8.0.53 [fd42:8::53]:5353,dns server 1 transport DoT,"
               "dns server 0 address 1.1.1.1:53,dns search-domains example.com corp.example,"
               "dhcp-option DOMAIN lan"});
    // Servers are keyed by the number after "dns server", so server 0 comes first though it was
    // pushed after server 1. The transport line merges into server 1's entry.
    ASSERT_EQ(p.dns.servers.size(), 2u);
    auto& first = p.dns.servers.at(0);
    EXPECT_EQ(first.addresses[0].address, "1.1.1.1");
    EXPECT_EQ(first.addresses[0].port, 53u);
    auto& second = p.dns.servers.at(1);
    // DoT reads as the TLS transport, and a bracketed IPv6 address may carry its own port.
    EXPECT_EQ(second.transport, DnsServer::Transport::TLS);
    ASSERT_EQ(second.addresses.size(), 2u);
    EXPECT_EQ(second.addresses[1].address, "fd42:8::53");
    EXPECT_EQ(second.addresses[1].port, 5353u);
    // The two search-domains come first, and dhcp-option DOMAIN appends lan as the third.
    ASSERT_EQ(p.dns.search_domains.size(), 3u);
    EXPECT_EQ(p.dns.search_domains[2].domain, "lan");
}

TEST(PushReply, RefusesWhatItMustActOnButCannotRead) {
    const char* bad[] = {
        "PUSH_REPLY,ifconfig 10.8.0.2 255.0.255.0,topology subnet",  // mask with a hole
        "PUSH_REPLY,ifconfig 010.8.0.2",                             // missing word
        "PUSH_REPLY,route 10.0.0.0 255.255.0.1",
        "PUSH_REPLY,ifconfig-ipv6 fd42::1/200 fd42::2",
        "PUSH_REPLY,peer-id 16777216",
        "PUSH_REPLY,tun-mtu big",
        "PUSH_REPLY,dhcp-option DNS 10.8.0.1:53",
        "PUSH_REPLY,compress lz4-v2",
        "PUSH_REPLY,comp-lzo yes",
        "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,topology bridged",
        "PUSH_REPLY,dns server 1 transport carrier-pigeon",
    };
    for (auto* reply : bad) {
        PushReplyCollector c;
        // add and parse run in one block because some replies are refused on arrival and others
        // only when read. Either way a PushError must come out.
        EXPECT_THROW(
            {
                c.add(reply);
                parsePushedOptions(c.options());
            },
            PushError)
            << reply;
    }
    PushReplyCollector c;
    // add itself refuses a continuation value of 3 and a message that is not a PUSH_REPLY.
    EXPECT_THROW(c.add("PUSH_REPLY,push-continuation 3"), PushError);
    EXPECT_THROW(c.add("AUTH_FAILED"), PushError);
    // options for other clients are ignored
    EXPECT_NO_THROW(parse({"PUSH_REPLY,echo hi,setenv X 1,block-ipv6,auth-token abc,comp-lzo no"}));
}

// Records every builder call, refusing the one named in `refuse`.
class RecordingBuilder : public ClientAPI::OpenVPNClient {
public:
    std::vector<std::string> calls;
    std::string refuse;

    // Records the call and refuses it when it starts with refuse. The empty check is needed
    // because rfind of an empty string at 0 returns 0, which would otherwise refuse every call.
    bool note(const std::string& call) {
        calls.push_back(call);
        return call.rfind(refuse, 0) != 0 || refuse.empty();
    }
    bool tun_builder_new() override { return note("new"); }
    bool tun_builder_set_layer(int layer) override { return note("layer " + std::to_string(layer)); }
    bool tun_builder_set_remote_address(const std::string& a, bool ipv6) override {
        return note("remote " + a + (ipv6 ? " 6" : " 4"));
    }
    bool tun_builder_add_address(const std::string& a, int prefix, const std::string& gw, bool ipv6,
                                 bool net30) override {
        return note("address " + a + "/" + std::to_string(prefix) + " " + gw + (ipv6 ? " 6" : " 4") +
                    (net30 ? " net30" : ""));
    }
    bool tun_builder_reroute_gw(bool v4, bool v6, unsigned flags) override {
        // std::to_string of a bool prints 1 or 0, so both families with the def1 flag read
        // "reroute 11 1" below.
        return note("reroute " + std::to_string(v4) + std::to_string(v6) + " " + std::to_string(flags));
    }
    bool tun_builder_add_route(const std::string& a, int prefix, int metric, bool ipv6) override {
        return note("route " + a + "/" + std::to_string(prefix) + " " + std::to_string(metric) + (ipv6 ? " 6" : " 4"));
    }
    bool tun_builder_set_dns_options(const DnsOptions& dns) override {
        // Records only the first address of the lowest-keyed server.
        return note("dns " + dns.servers.begin()->second.addresses[0].address);
    }
    bool tun_builder_set_mtu(int mtu) override { return note("mtu " + std::to_string(mtu)); }
    bool tun_builder_set_session_name(const std::string& name) override { return note("name " + name); }
    // Returns 42 when accepted and -1 when refused; the tests compare applyTunPlan's result
    // against these.
    int tun_builder_establish() override { return note("establish") ? 42 : -1; }
    bool tun_builder_persist() override { return note("persist"); }
    void event(const ClientAPI::Event&) override {}
    void log(const ClientAPI::LogInfo&) override {}
};

TEST(TunPlan, PlaysThePushedSettingsInOrder) {
    Profile profile;
    profile.remoteHost = "010.0.0.1";
    profile.remoteAddress = 0x0A000001;
    auto pushed = parse({
        kReply,
    });
    // kReply pushes no routes, so one with metric -1 is added by hand to show where routes fall:
    // after the reroute and before DNS.
    pushed.routes.push_back({"10.9.0.0", 16, -1, false});
    RecordingBuilder b;
    std::string failed;
    EXPECT_EQ(applyTunPlan(b, makeTunPlan(profile, pushed), failed), 42);
    EXPECT_EQ(b.calls,
              (std::vector<std::string>{"new", "layer 3", "remote 10.0.0.1 4", "address 10.8.0.2/24 10.8.0.1 4",
                                        "address fd42:8::1000/64 fd42:8::1 6", "reroute 11 1", "route 10.9.0.0/16 -1 4",
                                        "dns 10.8.0.1", "mtu 1500", "name 10.0.0.1", "establish", "persist"}));
}

TEST(TunPlan, StopsAtTheFirstRefusal) {
    Profile profile;
    profile.remoteHost = "10.0.0.1";
    // Refusals match by prefix, so "layer" refuses "layer 3" and "address" refuses the first
    // (IPv4) address call.
    for (std::string refuse : {"new", "layer", "address", "dns", "mtu", "establish"}) {
        RecordingBuilder b;
        b.refuse = refuse;
        std::string failed;
        EXPECT_EQ(applyTunPlan(b, makeTunPlan(profile, parse({kReply})), failed), -1) << refuse;
        // The refused call being the last one recorded shows that nothing ran after it, and failed
        // names the builder method that refused.
        EXPECT_EQ(b.calls.back().rfind(refuse, 0), 0u) << refuse;
        EXPECT_NE(failed.find("tun_builder_"), std::string::npos);
    }
}

TEST(TunPlan, ProfileRedirectJoinsThePushedOneAndMtuDefaults) {
    Profile profile;
    profile.redirectGateway = true;
    profile.redirectIPv4 = true;
    profile.redirectIPv6 = true;
    profile.redirectFlags = ClientAPI::OpenVPNClient::RedirectGatewayDef1;
    // This reply pushes neither redirect-gateway nor tun-mtu, so the reroute comes from the
    // profile alone and the MTU falls back to 1500.
    auto plan = makeTunPlan(profile, parse({"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,topology subnet"}));
    EXPECT_TRUE(plan.reroute);
    EXPECT_TRUE(plan.rerouteIPv4);
    EXPECT_TRUE(plan.rerouteIPv6);
    EXPECT_EQ(plan.mtu, 1500);
    auto none = makeTunPlan(Profile{}, parse({"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,topology subnet"}));
    EXPECT_FALSE(none.reroute);
}

}  // namespace
}  // namespace openvpn
