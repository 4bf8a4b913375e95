#include "KelvoCore/VPNProfile.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Fixtures.h"
#include "Platform/core/Errors.h"

namespace kelvo {
namespace {

using test::block;

const std::string settings =
    "client\ndev tun\nproto udp\nremote 10.0.0.1 1194\nnobind\npersist-key\npersist-tun\n"
    "remote-cert-tls server\nverify-x509-name kelvo-server name\ntls-version-min 1.2\n"
    "cipher AES-256-GCM\nauth SHA256\nredirect-gateway def1 ipv6\nverb 1\n";

std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const KelvoError& error) {
        return error.message();
    }
    return "(no error)";
}

TEST(VPNProfile, buildsTheFixedSettingsAndTheBlocksInOrder) {
    const auto profile = VPNProfile::configuration(test::credentialsText(), "10.0.0.1");
    EXPECT_EQ(profile, settings + test::normalisedBlocks());
    EXPECT_EQ(settings.size() - std::string("10.0.0.1").size(), 212u);
    EXPECT_TRUE(profile.ends_with("</tls-crypt>\n"));

    const std::string reversed = block("tls-crypt", test::tlsCryptBody) + block("key", test::keyBody) +
                                 block("cert", test::certBody) + block("ca", test::caBody);
    EXPECT_EQ(VPNProfile::credentials(reversed), test::normalisedBlocks());
}

TEST(VPNProfile, acceptsOnlyFourDecimalPartsUpTo255) {
    for (const char* address :
         {"10.0.0.256", "10.0.0", "10.0.0.1.5", "10..0.1", " 10.0.0.1", "10.0.0.1 ", "10.0.0.-1", "+1.2.3.4",
          "1.2.3.4.", "", "0x1.2.3.4", "1.2.3.\u0664", "a.b.c.d", "1000.0.0.1", "1.2.3.4\n"}) {
        EXPECT_EQ(messageOf([&] { VPNProfile::configuration(test::credentialsText(), address); }),
                  "The server returned an invalid IPv4 address.")
            << address;
    }
    // Leading zeros are decimal and the address is kept as written.
    const auto profile = VPNProfile::configuration(test::credentialsText(), "010.000.000.001");
    EXPECT_NE(profile.find("\nremote 010.000.000.001 1194\n"), std::string::npos);
    EXPECT_NO_THROW(VPNProfile::configuration(test::credentialsText(), "00000255.0.0.0"));
    // The address is checked before the key material.
    EXPECT_EQ(messageOf([] { VPNProfile::configuration("", "1.2.3"); }),
              "The server returned an invalid IPv4 address.");
}

TEST(VPNProfile, refusesKeyMaterialOverTheLimitBeforeLookingAtIt) {
    auto text = test::credentialsText();
    text += std::string(VPNProfile::credentialsLimit - text.size(), '#');
    ASSERT_EQ(text.size(), 127999u);
    EXPECT_EQ(VPNProfile::credentials(text), test::normalisedBlocks());
    EXPECT_EQ(messageOf([&] { VPNProfile::credentials(text + "#"); }), "That VPN profile is too large.");
    EXPECT_EQ(messageOf([&] { VPNProfile::credentials(std::string(128000, 'x')); }), "That VPN profile is too large.");
}

TEST(VPNProfile, trimsBodiesAndKeepsTheirInside) {
    const std::string text = block("ca", "\n\n  \t" + test::caBody + "  \n\n") +
                             "<cert>\r\n-----BEGIN CERTIFICATE-----\r\nX\r\n-----END CERTIFICATE-----\r\n</cert>" +
                             block("key", "\u00A0" + test::keyBody + "\u2029") + block("tls-crypt", test::tlsCryptBody);
    EXPECT_EQ(VPNProfile::credentials(text),
              block("ca", test::caBody) +
                  "<cert>\n-----BEGIN CERTIFICATE-----\r\nX\r\n-----END CERTIFICATE-----\n</cert>\n" +
                  block("key", test::keyBody) + block("tls-crypt", test::tlsCryptBody));
}

TEST(VPNProfile, leavesEverythingOutsideTheFourBlocks) {
    const std::string text = "up /bin/sh\n<connection>\nremote evil 1\n</connection>\n# comment\n" +
                             test::credentialsText() +
                             "script-security 2\n<extra-certs>\nCERTIFICATE\n</extra-certs>\n";
    const auto profile = VPNProfile::configuration(text, "10.0.0.1");
    EXPECT_EQ(profile, settings + test::normalisedBlocks());
}

TEST(VPNProfile, refusesMalformedBlocks) {
    const auto ca = block("ca", test::caBody);
    const auto cert = block("cert", test::certBody);
    const auto key = block("key", test::keyBody);
    const auto tls = block("tls-crypt", test::tlsCryptBody);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty text", ""},
        {"no tls-crypt", ca + cert + key},
        {"second ca inside another block", ca + cert + block("key", test::keyBody + "\n<ca>") + tls},
        {"second closing tag", ca + "</ca>\n" + cert + key + tls},
        {"closed before opened", "</ca>\n" + test::caBody + "\n<ca>\n" + cert + key + tls},
        {"tag inside body", block("ca", test::caBody + "<b") + cert + key + tls},
        {"angle inside body", block("ca", test::caBody + ">") + cert + key + tls},
        {"empty ca", block("ca", "") + cert + key + tls},
        {"ca without certificate", block("ca", "MIIB") + cert + key + tls},
        {"lowercase marker", block("ca", "-----BEGIN certificate-----") + cert + key + tls},
        {"encrypted key",
         ca + cert + block("key", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nX\n-----END ENCRYPTED PRIVATE KEY-----") +
             tls},
        {"encrypted legacy key",
         ca + cert +
             block("key", "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nX\n-----END RSA PRIVATE KEY-----") +
             tls},
        {"static key of another version",
         ca + cert + key + block("tls-crypt", "-----BEGIN OpenVPN Static key V2-----")},
        {"uppercase tag", "<CA>\n" + test::caBody + "\n</CA>\n" + cert + key + tls},
    };
    for (const auto& [name, text] : cases)
        EXPECT_EQ(messageOf([&] { VPNProfile::credentials(text); }), "Invalid VPN profile. Reconnect.") << name;
    // Any plain private key passes.
    EXPECT_NO_THROW(VPNProfile::credentials(
        ca + cert + block("key", "-----BEGIN EC PRIVATE KEY-----\nX\n-----END EC PRIVATE KEY-----") + tls));
}

}  // namespace
}  // namespace kelvo
