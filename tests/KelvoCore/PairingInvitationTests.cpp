#include "KelvoCore/PairingInvitation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Fixtures.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {
namespace {

constexpr double invitationNow = 1'700'000'000;
const std::string expiredOrUnsupported =
    "This setup code has expired or uses an unsupported version. Reopen pairing in AWS.";
const std::string unavailable =
    "This pairing link is unavailable or expired. Share a new code from your paired device.";

json::Json invitationJson() {
    return json::Json{{"type", "kelvo-pairing"},
                      {"protocolVersion", 1},
                      {"apiURL", test::apiURL},
                      {"pairingURL", test::pairingURL},
                      {"installationId", test::installationId},
                      {"accountId", test::accountId},
                      {"region", "us-west-2"},
                      {"windowId", test::windowId},
                      {"expiresAt", invitationNow + 600}};
}

std::string invitationText() {
    return json::write(invitationJson());
}

// What a call produced: the refusal's text, "json" for the reader's own error, or "ok".
template <typename F>
std::string outcome(F&& action) {
    try {
        action();
    } catch (const KelvoError& error) {
        return error.message();
    } catch (const json::JsonError&) {
        return "json";
    }
    return "ok";
}

TEST(PairingInvitation, parseDecodesAndValidates) {
    const auto invitation = PairingInvitation::parse(invitationText(), invitationNow);
    EXPECT_EQ(invitation.windowId, test::windowId);
    EXPECT_EQ(invitation.configuration(),
              DeploymentConfiguration(*URL::parse(test::apiURL), "us-west-2", test::installationId, test::accountId));
    EXPECT_EQ(PairingInvitation::decode(invitation.encode()), invitation);
    EXPECT_EQ(invitation.encode(), invitationText());

    struct Case {
        std::string name;
        std::function<void(json::Json&)> change;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"extra key", [](auto& j) { j["more"] = 1; }, "ok"},
        {"expires invitationNow", [](auto& j) { j["expiresAt"] = invitationNow; }, expiredOrUnsupported},
        {"expires at the limit", [](auto& j) { j["expiresAt"] = invitationNow + 1890; }, "ok"},
        {"expires past the limit", [](auto& j) { j["expiresAt"] = invitationNow + 1890.5; }, expiredOrUnsupported},
        {"protocol 2", [](auto& j) { j["protocolVersion"] = 2; }, expiredOrUnsupported},
        {"type in another case", [](auto& j) { j["type"] = "Kelvo-pairing"; }, expiredOrUnsupported},
        {"window not a UUID", [](auto& j) { j["windowId"] = "window-1"; }, expiredOrUnsupported},
        {"lowercase window", [](auto& j) { j["windowId"] = "3f2504e0-4f89-41d3-9a0c-0305e82c3301"; }, "ok"},
        {"bad api URL", [](auto& j) { j["apiURL"] = "https://example.com"; }, "Scan your VPN setup code."},
        {"pairing URL with a path", [](auto& j) { j["pairingURL"] = test::pairingURL + "prod"; },
         "Scan your VPN setup code."},
        {"other region", [](auto& j) { j["region"] = "us-east-1"; }, "Scan your VPN setup code."},
        {"bad installation", [](auto& j) { j["installationId"] = "ABC"; }, "Invalid installation identity."},
        {"bad account", [](auto& j) { j["accountId"] = "1"; }, "Invalid AWS account."},
        {"URL faults come before version faults",
         [](auto& j) {
             j["apiURL"] = "http://x";
             j["protocolVersion"] = 9;
         },
         "Scan your VPN setup code."},
        {"missing window", [](auto& j) { j.erase("windowId"); }, "json"},
        {"version as text", [](auto& j) { j["protocolVersion"] = "1"; }, "json"},
        {"URL that is no URL", [](auto& j) { j["pairingURL"] = "https://bad host"; }, "json"},
    };
    for (const auto& c : cases) {
        auto document = invitationJson();
        c.change(document);
        EXPECT_EQ(outcome([&] { PairingInvitation::parse(json::write(document), invitationNow); }), c.result) << c.name;
    }
    EXPECT_EQ(outcome([] { PairingInvitation::parse("{not json", invitationNow); }), "json");
}

TEST(PairingInvitation, parseRefusesTextsOverTheLimitBeforeReadingThem) {
    auto text = invitationText();
    text.insert(text.size() - 1, std::string(",\"pad\":\"") + std::string(8192 - text.size() - 9, 'x') + "\"");
    ASSERT_EQ(text.size(), 8192u);
    EXPECT_EQ(outcome([&] { PairingInvitation::parse(text, invitationNow); }), "ok");
    EXPECT_EQ(outcome([&] { PairingInvitation::parse(text + " ", invitationNow); }), "That setup code is too large.");
    EXPECT_EQ(outcome([&] { PairingInvitation::parse(std::string(9000, '{'), invitationNow); }),
              "That setup code is too large.");
}

std::string percentEncoded(const std::string& text) {
    return percentEncode(text);
}

TEST(PairingInvitation, resolveReadsRawTextAndPairingLinksWithoutFetching) {
    const auto expected = PairingInvitation::parse(invitationText(), invitationNow);
    const auto noFetch = [](const URL& url) -> Bytes {
        ADD_FAILURE() << "unexpected fetch of " << url.string();
        return {};
    };
    const auto payload = percentEncoded(invitationText());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"raw", invitationText()},
        {"surrounded by white space", " \t\n" + invitationText() + "\r\n\u00A0"},
        {"link", "brindlevpn://pair?payload=" + payload},
        {"local link", "brindlevpn-local://pair?payload=" + payload},
        {"beta link", "brindlevpn-beta://pair?payload=" + payload},
        {"link with spaces around", "\n brindlevpn://pair?payload=" + payload + " \n"},
    };
    for (const auto& [name, text] : cases) {
        try {
            EXPECT_EQ(PairingInvitation::resolve(text, invitationNow, noFetch), expected) << name;
        } catch (const std::exception& error) {
            ADD_FAILURE() << name << ": " << error.what();
        }
    }
}

TEST(PairingInvitation, resolveRefusesMalformedLinks) {
    const auto payload = percentEncoded(invitationText());
    const auto noFetch = [](const URL&) -> Bytes { return {}; };
    const std::string invalid = "This pairing link is invalid.";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"brindlevpn://pair?payload=" + payload + "&x=1", invalid},
        {"brindlevpn://pair/?payload=" + payload, invalid},
        {"brindlevpn://pair?payload=" + payload + "#frag", invalid},
        {"brindlevpn://pair:80?payload=" + payload, invalid},
        {"brindlevpn://me@pair?payload=" + payload, invalid},
        {"brindlevpn://pair?data=" + payload, invalid},
        {"brindlevpn://pair?payload", invalid},
        {"brindlevpn://pair", invalid},
        {"brindlevpn://pair?payload=%7Bnot", "json"},
        {"brindlevpn://pair?payload=" + std::string(8193, 'x'), "That setup code is too large."},
        // Another scheme, or a listed scheme with another host, is read as an installation URL.
        {"otherapp://pair?payload=" + payload, "Scan your VPN setup code."},
        {"Brindlevpn://pair?payload=" + payload, "Scan your VPN setup code."},
        {"brindlevpn://install?v=1&origin=https%3A%2F%2Fsetup.example&code=abc", "Scan your VPN setup code."},
        {"brindlevpn://PAIR?payload=" + payload, "Scan your VPN setup code."},
        {"hello there", "Paste a shared pairing link or scan a setup code."},
        {"   ", "Paste a shared pairing link or scan a setup code."},
        {"{\"type\":", "json"},
        {std::string(8193, ' ') + "x", "ok-or-trimmed"},
        {"x" + std::string(8192, 'y'), "That setup code is too large."},
    };
    for (const auto& [text, result] : cases) {
        const auto got = outcome([&] { PairingInvitation::resolve(text, invitationNow, noFetch); });
        if (result == "ok-or-trimmed")
            EXPECT_EQ(got, "Scan your VPN setup code.") << "trimmed before measuring";
        else
            EXPECT_EQ(got, result) << text.substr(0, 80);
    }
}

TEST(PairingInvitation, resolveFetchesTheWindowOfAnInstallationUrl) {
    const std::string base = "https://pair456xyz.execute-api.us-west-2.amazonaws.com";
    std::vector<std::string> fetched;
    const auto serve = [&](const std::string& body) {
        return [&fetched, body](const URL& url) {
            fetched.push_back(url.string());
            return toBytes(body);
        };
    };

    const auto invitation = PairingInvitation::resolve(" " + base + "\n", invitationNow, serve(invitationText()));
    EXPECT_EQ(invitation.windowId, test::windowId);
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0], base + "/api/window");
    (void)PairingInvitation::resolve(base + "/", invitationNow, serve(invitationText()));
    EXPECT_EQ(fetched[1], base + "/api/window");

    // The steps apart, as the application runs them around its own request.
    auto begun = PairingInvitation::beginResolve(base, invitationNow);
    ASSERT_TRUE(std::holds_alternative<PairingInvitation::Fetch>(begun));
    const auto& fetch = std::get<PairingInvitation::Fetch>(begun);
    EXPECT_EQ(fetch.windowURL.string(), base + "/api/window");
    EXPECT_EQ(PairingInvitation::finishResolve(fetch, toBytes(invitationText()), invitationNow), invitation);

    auto expired = invitationJson();
    expired["expiresAt"] = invitationNow;
    auto elsewhere = invitationJson();
    elsewhere["pairingURL"] = "https://other999.execute-api.us-west-2.amazonaws.com";
    auto upperHost = invitationJson();
    upperHost["pairingURL"] = "https://PAIR456xyz.execute-api.us-west-2.amazonaws.com";
    const std::vector<std::pair<std::string, std::string>> replies = {
        {json::write(expired), unavailable},
        {"<html>gateway error</html>", unavailable},
        {"", unavailable},
        {std::string("\xff\xfe{", 3), unavailable},
        {"{\"type\":\"kelvo-pairing\"}", unavailable},
        {std::string(9000, ' '), unavailable},
        {json::write(elsewhere),
         "The pairing link returned a different server. Share a new code from your paired device."},
        {json::write(upperHost),
         "The pairing link returned a different server. Share a new code from your paired device."},
    };
    for (const auto& [reply, message] : replies)
        EXPECT_EQ(outcome([&] { PairingInvitation::resolve(base, invitationNow, serve(reply)); }), message)
            << reply.substr(0, 60);

    // Only acceptable installation URLs are fetched; the fetch's own error passes unchanged.
    fetched.clear();
    EXPECT_EQ(outcome([&] { PairingInvitation::resolve(base + "/prod", invitationNow, serve(invitationText())); }),
              "Scan your VPN setup code.");
    EXPECT_EQ(
        outcome([&] { PairingInvitation::resolve("https://example.com", invitationNow, serve(invitationText())); }),
        "Scan your VPN setup code.");
    EXPECT_TRUE(fetched.empty());
    struct Offline : std::runtime_error {
        Offline() : std::runtime_error("offline") {}
    };
    EXPECT_THROW(PairingInvitation::resolve(base, invitationNow, [](const URL&) -> Bytes { throw Offline(); }),
                 Offline);
}

}  // namespace
}  // namespace kelvo
