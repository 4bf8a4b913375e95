#include "KelvoCore/SessionCredentials.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Fixtures.h"
#include "KelvoCore/ServerSession.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {
namespace {

constexpr double now = 1'700'000'000;
const std::string credentialId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

ServerSession readySession() {
    return ServerSession("s-1", ServerState::ready, "on", "us-west-2", now - 60, now + 3600, "198.51.100.7");
}

SessionCredentials fitting() {
    return SessionCredentials("s-1", credentialId, now + 3600, test::credentialsText(), "198.51.100.7");
}

std::string messageOf(const SessionCredentials& credentials, const ServerSession& session, double at = now) {
    try {
        credentials.validate(session, at);
    } catch (const KelvoError& error) {
        return error.message();
    }
    return "";
}

TEST(SessionCredentials, validateChecksTheSessionThenTheProfile) {
    const std::string expired = "Session expired. Reconnect.";
    struct Case {
        std::string name;
        std::function<void(SessionCredentials&, ServerSession&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"fits", [](auto&, auto&) {}, ""},
        {"other session", [](auto& c, auto&) { c.sessionId = "s-2"; }, expired},
        {"session without id", [](auto&, auto& s) { s.sessionId.reset(); }, expired},
        {"desired off", [](auto&, auto& s) { s.desired = "off"; }, expired},
        {"starting", [](auto&, auto& s) { s.serverState = ServerState::starting; }, expired},
        {"expires now", [](auto& c, auto&) { c.expiresAt = now; }, expired},
        {"expires before the session", [](auto& c, auto&) { c.expiresAt = now + 3599; }, expired},
        {"expires with the session", [](auto& c, auto&) { c.expiresAt = now + 3600; }, ""},
        {"session without expiry",
         [](auto& c, auto& s) {
             s.expiresAt.reset();
             c.expiresAt = 1e300;
         },
         expired},
        {"session without address", [](auto&, auto& s) { s.publicIp.reset(); }, expired},
        {"address with a leading zero", [](auto& c, auto&) { c.address = "198.51.100.07"; }, expired},
        {"empty credential id", [](auto& c, auto&) { c.credentialId = ""; }, expired},
        {"credential id without hyphens", [](auto& c, auto&) { c.credentialId = "7c9e6679742540de944be07fc1f90ae7"; },
         expired},
        {"uppercase credential id", [](auto& c, auto&) { c.credentialId = "7C9E6679-7425-40DE-944B-E07FC1F90AE7"; },
         ""},
        {"five-part address",
         [](auto& c, auto& s) {
             c.address = "1.2.3.4.5";
             s.publicIp = "1.2.3.4.5";
         },
         "The server returned an invalid IPv4 address."},
        {"no tls-crypt block",
         [](auto& c, auto&) { c.credentials = c.credentials.substr(0, c.credentials.find("<tls-crypt>")); },
         "Invalid VPN profile. Reconnect."},
        {"too large", [](auto& c, auto&) { c.credentials += std::string(128000, ' '); },
         "That VPN profile is too large."},
        {"every session fault reports the session first",
         [](auto& c, auto& s) {
             s.desired = "off";
             c.address = "bad";
         },
         expired},
    };
    for (const auto& test : cases) {
        auto credentials = fitting();
        auto session = readySession();
        test.change(credentials, session);
        EXPECT_EQ(messageOf(credentials, session), test.message) << test.name;
    }
    // One second later than now is enough when the session agrees.
    auto c = fitting();
    auto s = readySession();
    c.expiresAt = now + 1;
    s.expiresAt = now + 1;
    EXPECT_EQ(messageOf(c, s), "");
}

TEST(SessionCredentials, codingRequiresAllFiveKeys) {
    const auto credentials = fitting();
    const auto text = credentials.encode();
    EXPECT_TRUE(
        text.starts_with(R"({"sessionId":"s-1","credentialId":")" + credentialId + R"(","expiresAt":1700003600,)"));
    const auto back = SessionCredentials::decode(text);
    EXPECT_EQ(back.credentials, credentials.credentials);
    EXPECT_EQ(back.address, credentials.address);

    auto extra = json::parse(text);
    extra["note"] = "x";
    EXPECT_NO_THROW(SessionCredentials::fromJson(extra));
    for (const char* key : {"sessionId", "credentialId", "expiresAt", "credentials", "address"}) {
        auto missing = json::parse(text);
        missing.erase(key);
        EXPECT_THROW(SessionCredentials::fromJson(missing), json::JsonError) << key;
        auto null = json::parse(text);
        null[key] = nullptr;
        EXPECT_THROW(SessionCredentials::fromJson(null), json::JsonError) << key;
    }
    auto wrong = json::parse(text);
    wrong["expiresAt"] = "1700003600";
    EXPECT_THROW(SessionCredentials::fromJson(wrong), json::JsonError);
}

}  // namespace
}  // namespace kelvo
