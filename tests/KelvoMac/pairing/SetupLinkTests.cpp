// Setup links: only a link of exactly the expected shape from the configured origin is accepted.
#include <gtest/gtest.h>

#include "KelvoMac/pairing/InstallInvitation.h"
#include "Platform/core/Bundle.h"
#include "Platform/core/Errors.h"

namespace kelvo {
namespace {

const std::string origin = "https://setup.brindlevpn.example";
const std::string code = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9";  // 43 characters
const std::string encodedOrigin = "https%3A%2F%2Fsetup.brindlevpn.example";

std::string link(const std::string& query, const std::string& head = "brindlevpn://install") {
    return head + "?" + query;
}

std::string outcome(const std::string& text, const std::string& expected = origin) {
    try {
        const auto invitation = InstallInvitation::parse(text, expected);
        return "accepted " + invitation.origin.string() + " " + invitation.code;
    } catch (const KelvoError& e) {
        return e.message();
    }
}

class SetupLinkTest : public ::testing::Test {
protected:
    void TearDown() override { Bundle::setMain(Bundle("test", "1.0.0", "1", {})); }
    static void declare(const std::string& urlTypes) {
        Bundle::setMain(Bundle("test", "1.0.0", "1", {{"CFBundleURLTypes", urlTypes}}));
    }
};

TEST_F(SetupLinkTest, AcceptsExactlyTheExpectedShape) {
    const std::string accepted = "accepted " + origin + " " + code;
    EXPECT_EQ(outcome(link("v=1&origin=" + encodedOrigin + "&code=" + code)), accepted);
    EXPECT_EQ(outcome(link("code=" + code + "&v=1&origin=" + origin)), accepted);

    // A link of 2047 bytes is read; one of 2048 is refused.
    auto sized = [](std::size_t size) {
        const auto head = link("v=1&code=" + code + "&origin=https://setup.brindlevpn.example/");
        const auto longOrigin = "https://setup.brindlevpn.example/" + std::string(size - head.size(), 'p');
        return std::pair(link("v=1&code=" + code + "&origin=" + longOrigin), longOrigin);
    };
    const auto [fits, fitsOrigin] = sized(2047);
    ASSERT_EQ(fits.size(), 2047u);
    EXPECT_EQ(outcome(fits, fitsOrigin), "accepted " + fitsOrigin + " " + code);
    const auto [over, overOrigin] = sized(2048);
    EXPECT_EQ(outcome(over, overOrigin), "Scan a setup code from Brindle VPN.");
}

TEST_F(SetupLinkTest, RefusesEveryOtherShape) {
    const std::string good = "v=1&origin=" + encodedOrigin + "&code=" + code;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"fourth item", link(good + "&x=1")},
        {"repeated code", link("v=1&code=" + code + "&code=" + code)},
        {"missing v", link("origin=" + encodedOrigin + "&code=" + code + "&x=1")},
        {"v 2", link("v=2&origin=" + encodedOrigin + "&code=" + code)},
        {"item V", link("V=1&origin=" + encodedOrigin + "&code=" + code)},
        {"v without =", link("v&origin=" + encodedOrigin + "&code=" + code)},
        {"empty code", link("v=1&origin=" + encodedOrigin + "&code=")},
        {"42 characters", link("v=1&origin=" + encodedOrigin + "&code=" + code.substr(1))},
        {"44 characters", link("v=1&origin=" + encodedOrigin + "&code=" + code + "a")},
        {"plus in code", link("v=1&origin=" + encodedOrigin + "&code=" + code.substr(1) + "+")},
        {"slash in code", link("v=1&origin=" + encodedOrigin + "&code=" + code.substr(1) + "%2F")},
        {"equals in code", link("v=1&origin=" + encodedOrigin + "&code=" + code.substr(1) + "%3D")},
        {"host pair", link(good, "brindlevpn://pair")},
        {"host Install", link(good, "brindlevpn://Install")},
        {"path", link(good, "brindlevpn://install/x")},
        {"slash path", link(good, "brindlevpn://install/")},
        {"port", link(good, "brindlevpn://install:443")},
        {"user", link(good, "brindlevpn://me@install")},
        {"fragment", link(good) + "#top"},
        {"no query", "brindlevpn://install"},
        {"other scheme", link(good, "https://install")},
        {"scheme in other case", link(good, "BrindleVPN://install")},
        {"origin with trailing slash", link("v=1&origin=" + encodedOrigin + "%2F&code=" + code)},
        {"not a URL", "brindlevpn://install?v=1 &origin"},
    };
    for (const auto& [name, text] : cases)
        EXPECT_EQ(outcome(text), "Scan a setup code from Brindle VPN.") << name << ": " << text;
}

TEST_F(SetupLinkTest, WithoutAConfiguredOriginEveryLinkIsRefused) {
    EXPECT_EQ(outcome(link("v=1&origin=&code=" + code), ""), "Scan a setup code from Brindle VPN.");
    EXPECT_EQ(outcome(link("v=1&origin=" + encodedOrigin + "&code=" + code), ""),
              "Scan a setup code from Brindle VPN.");
}

TEST_F(SetupLinkTest, AnOriginThatIsNotHttpsIsInsecure) {
    const std::string plain = "http://setup.brindlevpn.example";
    EXPECT_EQ(outcome(link("v=1&origin=" + plain + "&code=" + code), plain), "Secure setup is unavailable.");
}

TEST_F(SetupLinkTest, OnlyTheFirstURLTypeDeclaresSchemes) {
    const std::string good = "v=1&origin=" + encodedOrigin + "&code=" + code;
    declare(R"([{"CFBundleURLSchemes":["brindlevpn-beta","BrindleVPN"]},{"CFBundleURLSchemes":["second"]}])");
    EXPECT_TRUE(isAllowedSetupScheme("brindlevpn"));
    EXPECT_TRUE(isAllowedSetupScheme("brindlevpn-beta"));
    EXPECT_TRUE(isAllowedSetupScheme("BrindleVPN"));
    EXPECT_FALSE(isAllowedSetupScheme("second"));
    EXPECT_FALSE(isAllowedSetupScheme(std::nullopt));
    EXPECT_EQ(outcome(link(good, "BrindleVPN://install")), "accepted " + origin + " " + code);
    EXPECT_EQ(outcome(link(good, "second://install")), "Scan a setup code from Brindle VPN.");

    // Every other shape of the value leaves "brindlevpn" alone.
    for (const char* value : {"", "not json", "{}", "[]", R"([{}])", R"([{"CFBundleURLSchemes":"x"}])",
                              R"([{"CFBundleURLSchemes":["x",1]}])", R"(["x"])"}) {
        declare(value);
        EXPECT_TRUE(isAllowedSetupScheme("brindlevpn")) << value;
        EXPECT_FALSE(isAllowedSetupScheme("x")) << value;
        EXPECT_FALSE(isAllowedSetupScheme("")) << value;
    }
}

}  // namespace
}  // namespace kelvo
