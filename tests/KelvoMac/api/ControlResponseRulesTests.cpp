// The retry table, the status mapping and the logged path form of control requests.
#include <gtest/gtest.h>

#include "KelvoMac/api/ControlResponseRules.h"
#include "KelvoMac/api/DeviceAccessError.h"
#include "Platform/core/Errors.h"

namespace kelvo::control {
namespace {

TEST(RetryRuleTest, FirstMatchingRowDecides) {
    const std::optional<std::string> key = "start-1";
    struct Case {
        const char* method;
        const char* path;
        std::optional<std::string> key;
        RetryRule rule;
    } cases[] = {
        {"GET", "server-settings", std::nullopt, RetryRule::everyServiceUnavailable},
        {"GET", "devices", key, RetryRule::everyServiceUnavailable},
        {"GET", "locations", std::nullopt, RetryRule::everyServiceUnavailable},
        {"GET", "devices/x", std::nullopt, RetryRule::unconfirmed},
        {"GET", "session", std::nullopt, RetryRule::unconfirmed},
        {"GET", "pairing/window", std::nullopt, RetryRule::unconfirmed},
        {"POST", "events/ticket", std::nullopt, RetryRule::unconfirmed},
        {"POST", "session", key, RetryRule::unconfirmed},
        {"POST", "session", std::nullopt, RetryRule::singleAttempt},
        {"POST", "session/abc/switch", key, RetryRule::unconfirmed},
        {"POST", "session/abc/switch", std::nullopt, RetryRule::singleAttempt},
        {"POST", "session/abc/switches", key, RetryRule::singleAttempt},
        {"POST", "session/abc/delete", key, RetryRule::singleAttempt},
        {"POST", "pairing/window", std::nullopt, RetryRule::singleAttempt},
        {"PUT", "server-settings", std::nullopt, RetryRule::singleAttempt},
        {"DELETE", "session/abc", key, RetryRule::singleAttempt},
        {"DELETE", "devices", std::nullopt, RetryRule::singleAttempt},
        {"get", "session", std::nullopt, RetryRule::singleAttempt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(retryRule(c.method, c.path, c.key), c.rule) << c.method << " " << c.path << " " << c.key.has_value();
}

TEST(UnconfirmedTest, OnlyA503WithTheExactMessage) {
    const std::string unconfirmed = R"({"message":"Status is unconfirmed. Refresh and retry shortly."})";
    EXPECT_TRUE(isStatusUnconfirmed(503, asBytes(unconfirmed)));
    EXPECT_FALSE(isStatusUnconfirmed(500, asBytes(unconfirmed)));
    EXPECT_FALSE(isStatusUnconfirmed(503, asBytes(R"({"message":"Status is unconfirmed."})")));
    EXPECT_FALSE(isStatusUnconfirmed(503, asBytes("Status is unconfirmed. Refresh and retry shortly.")));
    EXPECT_FALSE(isStatusUnconfirmed(503, asBytes(R"({"message":7})")));
    EXPECT_FALSE(isStatusUnconfirmed(503, {}));
}

// What validation makes of a reply: "ok", "access:<case>" or the sentence.
std::string outcome(int status, std::string_view body, bool deviceScoped) {
    try {
        validateControlResponse(status, asBytes(body), deviceScoped);
        return "ok";
    } catch (const DeviceAccessError& e) {
        return "access:" + std::to_string(static_cast<int>(e.value()));
    } catch (const KelvoError& e) {
        return e.message();
    }
}

TEST(ValidateControlResponseTest, MapsEveryStatusToOneError) {
    const std::string revoked = R"({"message":"Device access was revoked. Pair this phone again."})";
    const std::string unconfirmed = R"({"message":"Status is unconfirmed. Refresh and retry shortly."})";
    const std::string message = R"({"message":"Region is not available."})";
    const auto pairing = "access:" + std::to_string(DeviceAccessError::pairingRequired);
    const auto denied = "access:" + std::to_string(DeviceAccessError::authenticationDenied);
    const auto gone = "access:" + std::to_string(DeviceAccessError::installationUnavailable);
    const std::string authenticate = "Couldn’t authenticate this request. Your pairing is saved. Try again.";
    struct Case {
        int status;
        std::string body;
        bool deviceScoped;
        std::string expected;
    } cases[] = {
        {200, "", false, "ok"},
        {204, "", true, "ok"},
        {299, message, false, "ok"},
        {410, message, false, gone},
        {410, "", true, gone},
        {404, message, true, gone},
        {404, message, false, "Region is not available."},
        {404, "not json", false, "The request failed (404)."},
        {401, revoked, false, pairing},
        {401, revoked, true, pairing},
        {403, revoked, false, authenticate},
        {403, revoked, true, denied},
        {401, message, true, denied},
        {401, "", false, authenticate},
        {503, unconfirmed, false, "Your VPN is busy. Try connecting again shortly."},
        {503, message, false, "Region is not available."},
        {503, "", false, "The request failed (503)."},
        {500, "<html>oops</html>", false, "The request failed (500)."},
        {500, R"({"message":""})", false, ""},
        {409, R"({"message":5})", false, "The request failed (409)."},
        {302, "", false, "The request failed (302)."},
        {101, "", false, "The request failed (101)."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(c.status, c.body, c.deviceScoped), c.expected) << c.status << " " << c.body;
}

TEST(DeviceAccessErrorTest, DescriptionsAndEquality) {
    EXPECT_STREQ(DeviceAccessError(DeviceAccessError::pairingRequired).what(),
                 "This device no longer has access. Pair it again.");
    EXPECT_EQ(DeviceAccessError(DeviceAccessError::authenticationDenied).localizedDescription(),
              "This device no longer has access. Pair it again.");
    EXPECT_EQ(DeviceAccessError(DeviceAccessError::installationUnavailable).localizedDescription(),
              "This installation is no longer available. Scan a new setup code.");
    EXPECT_EQ(DeviceAccessError(DeviceAccessError::pairingRequired),
              DeviceAccessError(DeviceAccessError::pairingRequired));
    EXPECT_FALSE(DeviceAccessError(DeviceAccessError::pairingRequired) ==
                 DeviceAccessError(DeviceAccessError::authenticationDenied));
}

TEST(RedactedPathTest, ReplacesUUIDPiecesAndDropsEmptyOnes) {
    EXPECT_EQ(redactedPath("session/6f9619ff-8b86-d011-b42d-00c04fc964ff/credentials"), "session/{id}/credentials");
    EXPECT_EQ(redactedPath("switch/6F9619FF-8B86-D011-B42D-00C04FC964FF"), "switch/{id}");
    EXPECT_EQ(redactedPath("/devices//abc/"), "devices/abc");
    EXPECT_EQ(redactedPath("session/6f9619ff8b86d011b42d00c04fc964ff/stop"),
              "session/6f9619ff8b86d011b42d00c04fc964ff/stop");
    EXPECT_EQ(redactedPath("session/6f9619ff-8b86-d011-b42d-00c04fc964fg"),
              "session/6f9619ff-8b86-d011-b42d-00c04fc964fg");
}

}  // namespace
}  // namespace kelvo::control
