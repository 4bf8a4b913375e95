// Reading profiles and evaluating them through the client interface.
#include <gtest/gtest.h>

#include "Packages/OpenVPNClientCore/ClientAPI.h"
#include "Packages/OpenVPNClientCore/Profile.h"
#include "TestPki.h"

namespace openvpn {
namespace {

using testing::fixedProfile;

const std::string kPemCert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----";
const std::string kPemKey = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----";
const std::string kStaticKey = "-----BEGIN OpenVPN Static key V1-----\n00\n-----END OpenVPN Static key V1-----";

std::string profileWith(const std::string& extra, const std::string& address = "10.0.0.1") {
    return fixedProfile(address, kPemCert, kPemCert, kPemKey, kStaticKey) + extra;
}

TEST(Profile, ReadsTheFixedProfile) {
    auto p = parseProfile(profileWith("", "010.000.000.001"));
    EXPECT_EQ(p.remoteHost, "010.000.000.001");
    EXPECT_EQ(p.remoteAddress, 0x0A000001u);
    EXPECT_EQ(p.remotePort, 1194);
    EXPECT_TRUE(p.remoteCertTlsServer);
    EXPECT_EQ(p.verifyX509Type, Profile::X509NameType::Name);
    EXPECT_EQ(p.verifyX509Name, "kelvo-server");
    EXPECT_EQ(p.tlsVersionMin, 0x0303);
    EXPECT_TRUE(p.redirectGateway);
    EXPECT_TRUE(p.redirectIPv4);
    EXPECT_TRUE(p.redirectIPv6);
    EXPECT_EQ(p.ca, kPemCert);
    EXPECT_EQ(p.tlsCrypt, kStaticKey);
    EXPECT_FALSE(p.authUserPass || p.externalPki || p.keyEncrypted);
}

TEST(Profile, RefusesWhatItCannotHonour) {
    struct Case {
        std::string text;
        const char* mentions;  // the message names the culprit
    };
    const std::string blocks = "<ca>\n" + kPemCert + "\n</ca>\n<cert>\n" + kPemCert + "\n</cert>\n<key>\n" + kPemKey +
                               "\n</key>\n<tls-crypt>\n" + kStaticKey + "\n</tls-crypt>\n";
    const Case cases[] = {
        {profileWith("comp-lzo\n"), "comp-lzo"},
        {profileWith("remote 10.0.0.2 1194\n"), "remote"},
        {profileWith("", "vpn.example.com"), "remote"},
        {profileWith("", "10.0.0.256"), "remote"},
        {profileWith("proto tcp\n"), "proto"},
        {profileWith("dev tap\n"), "dev"},
        {profileWith("cipher AES-128-CBC\n"), "cipher"},
        {profileWith("tls-version-min 1.4\n"), "tls-version-min"},
        {profileWith("verify-x509-name 'C=US, CN=x' subject\n"), "verify-x509-name"},
        {profileWith("remote-cert-tls client\n"), "remote-cert-tls"},
        {profileWith("redirect-gateway def1 sideways\n"), "redirect-gateway"},
        {profileWith("<tls-auth>\nx\n</tls-auth>\n"), "tls-auth"},
        {profileWith("<ca>\n" + kPemCert + "\n</ca>\n"), "ca"},
        {profileWith("ca /etc/ca.crt\n"), "ca"},
        {"dev tun\nremote 10.0.0.1\n" + blocks, "client"},
        {"client\nremote 10.0.0.1\n" + blocks, "dev"},
        {"client\ndev tun\n" + blocks, "remote"},
        {"client\ndev tun\nremote 10.0.0.1\n<ca>\n" + kPemCert + "\n</ca>\n", "cert"},
        {"client\ndev tun\nremote 10.0.0.1\n<ca>\n" + kPemCert + "\n", "ca"},
        {"client\ndev tun\nremote 10.0.0.1 70000\n" + blocks, "port"},
        {"client\nsetenv \"unterminated\n" + blocks, "quote"},
    };
    for (const auto& c : cases) {
        try {
            parseProfile(c.text);
            ADD_FAILURE() << "accepted: " << c.mentions;
        } catch (const ProfileError& e) {
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
        }
    }
}

// Refusals quote the profile: bytes that would cut the reason short (NUL) or break the log line
// are masked, and a huge directive does not make a huge message.
TEST(Profile, RefusalMessagesStayPrintable) {
    using namespace std::string_literals;
    const std::string cases[] = {
        "client\ndev tun\n\0\0\0bad\n"s,
        "client\ndev tun\n\x1b[31mbad\xff\n",
        "client\ndev tun\n" + std::string(100000, 'x') + "\n",
    };
    for (const auto& text : cases) {
        try {
            parseProfile(text);
            ADD_FAILURE() << "accepted";
        } catch (const ProfileError& e) {
            std::string message = e.what();
            EXPECT_NE(message.find("directive not supported"), std::string::npos) << message;
            EXPECT_LT(message.size(), 100u);
            for (char c : message) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << message;
        }
    }
}

TEST(Profile, ReportsFactsOfProfilesItRefuses) {
    struct Case {
        std::string text;
        bool authUserPass, externalPki, keyEncrypted;
    };
    const std::string encrypted = "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----";
    const Case cases[] = {
        {profileWith("auth-user-pass\n"), true, false, false},
        {fixedProfile("10.0.0.1", kPemCert, kPemCert, encrypted, kStaticKey), false, false, true},
        {"client\ndev tun\nremote 10.0.0.1\n<ca>\n" + kPemCert + "\n</ca>\n<cert>\n" + kPemCert +
             "\n</cert>\n<tls-crypt>\n" + kStaticKey + "\n</tls-crypt>\n",
         false, true, false},
        {profileWith("management-external-key\n"), false, true, false},
    };
    for (const auto& c : cases) {
        Profile facts;
        EXPECT_THROW(parseProfile(c.text, &facts), ProfileError);
        EXPECT_EQ(facts.authUserPass, c.authUserPass);
        EXPECT_EQ(facts.externalPki, c.externalPki);
        EXPECT_EQ(facts.keyEncrypted, c.keyEncrypted);
    }
}

TEST(Profile, IgnoresCommentsAndKeepsBlockBodies) {
    auto text = "# comment\n; another\n\n" + profileWith("  verb   4  \r\n");
    auto p = parseProfile(text);
    EXPECT_EQ(p.cert, kPemCert);
}

class Evaluator : public ClientAPI::OpenVPNClient {
public:
    std::vector<std::string> logs;
    void event(const ClientAPI::Event&) override {}
    void log(const ClientAPI::LogInfo& info) override { logs.push_back(info.text); }
};

ClientAPI::Config configFor(const std::string& content) {
    ClientAPI::Config config;
    config.content = content;
    config.guiVersion = "Carrack 0.1";
    config.connTimeout = 15;
    config.compressionMode = "no";
    config.tlsVersionMinOverride = "tls_1_2";
    config.tlsCertProfileOverride = "preferred";
    return config;
}

class EvalConfig : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = testing::testPki("ec"); }
    static std::string pki_;
};
std::string EvalConfig::pki_;

TEST_F(EvalConfig, AcceptsTheFixedProfileWithTheEngineSettings) {
    Evaluator client;
    auto eval = client.eval_config(configFor(testing::fixedProfileFrom(pki_, "010.0.0.1")));
    EXPECT_FALSE(eval.error) << eval.message;
    EXPECT_TRUE(eval.autologin);
    EXPECT_FALSE(eval.externalPki);
    EXPECT_FALSE(eval.privateKeyPasswordRequired);
    EXPECT_EQ(eval.remoteHost, "010.0.0.1");
    EXPECT_EQ(eval.remotePort, "1194");
}

TEST_F(EvalConfig, RefusesBadCredentialsAndSettings) {
    auto read = [&](const char* name) { return testing::readFile(pki_ + "/" + name); };
    std::string ca = read("ca.crt"), cert = read("client.crt"), key = read("client.key"), tc = read("tc.key");
    std::string otherKey = read("other-ca.key");
    struct Case {
        const char* name;
        ClientAPI::Config config;
    };
    std::vector<Case> cases = {
        {"key of another certificate", configFor(testing::fixedProfile("10.0.0.1", ca, cert, otherKey, tc))},
        {"unreadable CA", configFor(testing::fixedProfile("10.0.0.1", "CERTIFICATE junk", cert, key, tc))},
        {"unreadable certificate", configFor(testing::fixedProfile("10.0.0.1", ca, "CERTIFICATE junk", key, tc))},
        {"short static key", configFor(testing::fixedProfile("10.0.0.1", ca, cert, key,
                                                             "-----BEGIN OpenVPN Static key V1-----\nabcd\n"
                                                             "-----END OpenVPN Static key V1-----"))},
        {"auth-user-pass", configFor(testing::fixedProfile("10.0.0.1", ca, cert, key, tc) + "auth-user-pass\n")},
    };
    cases.push_back({"compression", configFor(testing::fixedProfile("10.0.0.1", ca, cert, key, tc))});
    cases.back().config.compressionMode = "yes";
    cases.push_back({"TLS version", configFor(testing::fixedProfile("10.0.0.1", ca, cert, key, tc))});
    cases.back().config.tlsVersionMinOverride = "tls_9";
    cases.push_back({"certificate profile", configFor(testing::fixedProfile("10.0.0.1", ca, cert, key, tc))});
    cases.back().config.tlsCertProfileOverride = "anything";
    for (const auto& c : cases) {
        Evaluator client;
        auto eval = client.eval_config(c.config);
        EXPECT_TRUE(eval.error) << c.name;
        EXPECT_FALSE(eval.message.empty()) << c.name;
        ASSERT_FALSE(client.logs.empty()) << c.name;
        EXPECT_EQ(client.logs.back().find("PRIVATE"), std::string::npos) << "no key material in logs";
        // a refused profile cannot be connected
        auto status = client.connect();
        EXPECT_TRUE(status.error) << c.name;
    }
    Evaluator client;
    auto eval =
        client.eval_config(configFor(testing::fixedProfile("10.0.0.1", ca, cert, key, tc) + "auth-user-pass\n"));
    EXPECT_FALSE(eval.autologin);
}

}  // namespace
}  // namespace openvpn
