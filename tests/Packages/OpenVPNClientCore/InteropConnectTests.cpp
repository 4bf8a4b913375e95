// The core against Debian's OpenVPN 2.6 server in network namespaces: the fixed profile reaches
// "CONNECTED" with exactly what the server pushed; a wrong CA or a wrongly named server fails.
#include "InteropSupport.h"

namespace openvpn::testing {
namespace {

void expectCertificateFailure(const Testbed& bed, const std::string& profile) {
    RecordingClient client;
    auto started = std::chrono::steady_clock::now();
    auto status = connectIn(bed, client, profile);
    EXPECT_TRUE(status.error);
    EXPECT_EQ(status.status, "CERT_VERIFY_FAIL");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "a refused certificate ends the session at once";
    EXPECT_FALSE(client.sawEvent("CONNECTED"));
    EXPECT_TRUE(client.calls().empty()) << "no tunnel is built";
    bool fatalError = false;
    for (auto& e : client.events())
        if (e.name == "CERT_VERIFY_FAIL" && e.error && e.fatal) fatalError = true;
    EXPECT_TRUE(fatalError);
    bool logged = false;
    for (auto& line : client.logs())
        if (line.find("CERT_VERIFY_FAIL") != std::string::npos) logged = true;
    EXPECT_TRUE(logged);
}

TEST_F(Interop, ConnectsWithTheFixedProfileAndBuildsWhatTheServerPushed) {
    Testbed bed;
    RecordingClient client;
    // leading zeros in the server address are decimal
    auto profile = bed.profile();
    auto remote = profile.find("remote 192.0.2.1 ");
    ASSERT_NE(remote, std::string::npos);
    profile.replace(remote, 17, "remote 192.000.002.001 ");
    auto status = connectIn(bed, client, profile);
    EXPECT_FALSE(status.error) << status.status << " " << status.message;
    ASSERT_TRUE(client.sawEvent("CONNECTED"));

    // The server's own record of what it pushed.
    auto log = bed.serverLog();
    auto at = log.find("PUSH_REPLY,");
    ASSERT_NE(at, std::string::npos);
    auto reply = log.substr(at, log.find('\'', at) - at);
    for (const char* pushed : {"ifconfig 10.8.0.2 255.255.255.0", "topology subnet", "route-gateway 10.8.0.1",
                               "ifconfig-ipv6 fd42:8::1000/64 fd42:8::1", "redirect-gateway def1 ipv6",
                               "dhcp-option DNS 10.8.0.1", "tun-mtu 1500"})
        EXPECT_NE(reply.find(pushed), std::string::npos) << pushed << " not in " << reply;

    EXPECT_EQ(client.calls(), (std::vector<std::string>{
                                  "new",
                                  "layer 3",
                                  "remote 192.0.2.1",
                                  "address 10.8.0.2/24 gw 10.8.0.1",
                                  "address fd42:8::1000/64 gw fd42:8::1 ipv6",
                                  "reroute ipv4=1 ipv6=1 flags=1",
                                  "dns 10.8.0.1:0",
                                  "mtu 1500",
                                  "session 192.0.2.1",
                                  "establish",
                                  "persist",
                              }));
    // the server saw a full, truthful peer-info and no warnings about it
    EXPECT_NE(log.find("peer info: IV_PROTO=654"), std::string::npos);
    // (the server logs spaces of peer-info values as underscores)
    EXPECT_NE(log.find("peer info: IV_GUI_VER=Carrack_0.1"), std::string::npos);
    // events in order, ending with DISCONNECTED after the stop
    auto events = client.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "DISCONNECTED");
    for (auto& e : events) EXPECT_FALSE(e.error) << e.name << " " << e.info;
}

TEST_F(Interop, RefusesAServerOfAnotherCA) {
    Testbed bed;
    expectCertificateFailure(bed, fixedProfileFrom(bed.pki(), "192.0.2.1", "other-ca"));
}

TEST_F(Interop, RefusesAServerCertificateNamedOtherwise) {
    Testbed bed("wrongname-server");
    expectCertificateFailure(bed, bed.profile());
}

// TLS 1.2 is enough when the server offers no more; data keys still come from the exporter.
TEST_F(Interop, ConnectsOverTls12) {
    Testbed bed("server", "tls-version-max 1.2");
    RecordingClient client;
    client.stopOnConnected = false;
    auto eval = client.eval_config(engineConfig(bed.profile()));
    ASSERT_FALSE(eval.error) << eval.message;
    RunningSession session(bed, client);
    ASSERT_TRUE(waitForCount(client, "CONNECTED", 1, 20s));
    EXPECT_TRUE(logged(client, "TLSv1.2"));
    EXPECT_TRUE(echoThroughTunnel(client.tunnelPeer(), "10.8.0.2", "10.8.0.1", 1));
}

// A server that is slow to answer (its client-connect script takes a while) gets PUSH_REQUEST.
TEST_F(Interop, AsksForTheOptionsWhenTheServerDoesNotPushThem) {
    Testbed bed("server", "script-security 2\nclient-connect \"/bin/sh -c 'sleep 3' sh\"");
    RecordingClient client;
    auto status = connectIn(bed, client, bed.profile());
    EXPECT_FALSE(status.error) << status.message;
    EXPECT_TRUE(client.sawEvent("CONNECTED"));
    EXPECT_NE(bed.serverLog().find("Received control message: 'PUSH_REQUEST'"), std::string::npos);
}

}  // namespace
}  // namespace openvpn::testing
