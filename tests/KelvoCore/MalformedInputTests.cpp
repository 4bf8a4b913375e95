// Damaged input reaches every reader of outside text: each must answer with its refusal (a
// KelvoError or the JSON reader's own error), never crash or let another exception escape.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <random>

#include "Fixtures.h"
#include "KelvoCore/AppBackendPolicy.h"
#include "KelvoCore/DeploymentConfiguration.h"
#include "KelvoCore/PairingInvitation.h"
#include "KelvoCore/ServerSession.h"
#include "KelvoCore/SessionCredentials.h"
#include "KelvoCore/VPNLocation.h"
#include "KelvoCore/VPNProfile.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {
namespace {

constexpr double now = 1'700'000'000;

std::vector<std::string> damaged(const std::string& text, std::mt19937& random) {
    std::vector<std::string> out;
    for (std::size_t cut = 0; cut <= text.size(); cut += 3) out.push_back(text.substr(0, cut));
    std::uniform_int_distribution<std::size_t> position(0, text.size() - 1);
    const std::string alphabet = "{}[]\",:0123456789.-+eE \\/tfnul\x80\xff\xc3\xa9\x00";
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (int i = 0; i < 300; ++i) {
        std::string copy = text;
        for (int flips = 0; flips < 1 + i % 4; ++flips) copy[position(random)] = alphabet[pick(random)];
        out.push_back(copy);
    }
    return out;
}

TEST(MalformedInput, readersRefuseDamagedTextWithTheirOwnErrors) {
    std::mt19937 random(20261216);
    const std::string invitation = json::write(json::Json{{"type", "kelvo-pairing"},
                                                          {"protocolVersion", 1},
                                                          {"apiURL", test::apiURL},
                                                          {"pairingURL", test::pairingURL},
                                                          {"installationId", test::installationId},
                                                          {"accountId", test::accountId},
                                                          {"region", "us-west-2"},
                                                          {"windowId", test::windowId},
                                                          {"expiresAt", now + 600}});
    const std::string session =
        R"({"backend":{"schemaVersion":1,"version":"1.4.0","protocolVersion":2,"dataSchemaVersion":1,)"
        R"("runtimeVersion":"22","features":["a"],"architecture":"arm64"},"revision":4,"sessionId":"s",)"
        R"("serverState":"ready","desired":"on","region":"us-west-2","expiresAt":1700003600,"locationSwitch":)"
        R"({"id":"w","sourceSessionId":"s","phase":"ready","currentDevice":true,"target":{"sessionId":"w",)"
        R"("region":"eu-west-2","serverState":"ready","desired":"on","expiresAt":1}}})";
    const std::string policy =
        R"({"schemaVersion":1,"appVersion":"1.4","supportedProtocols":[2],"minimumBackendVersion":"1.0.0",)"
        R"("allowLegacyBackend":false,"featureRequirements":{"staged-switching":"1.3.0"},"target":)"
        R"({"version":"1.4.0","sha256":"aa","installerSha256":"bb","publicKey":"k","upgradeFrom":["1.3.0"],)"
        R"("requiresServerRebuild":false,"releaseNotes":"n","bootstrapFrom":{"x":"1.0.0"}},"repairTargets":[]})";
    const std::string credentials =
        SessionCredentials("s", "7c9e6679-7425-40de-944b-e07fc1f90ae7", now + 60, test::credentialsText(), "10.0.0.1")
            .encode();

    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> readers = {
        {invitation, [](const std::string& t) { PairingInvitation::parse(t, now); }},
        {invitation,
         [](const std::string& t) { PairingInvitation::resolve(t, now, [&](const URL&) { return toBytes(t); }); }},
        {"brindlevpn://pair?payload=" + percentEncode(invitation),
         [](const std::string& t) { PairingInvitation::resolve(t, now, [](const URL&) { return Bytes{'{'}; }); }},
        {test::pairingURL,
         [&](const std::string& t) {
             PairingInvitation::resolve(t, now, [&](const URL&) { return toBytes(invitation); });
         }},
        {session, [](const std::string& t) { (void)ServerSession::decode(t).encode(); }},
        {policy,
         [](const std::string& t) {
             const auto p = AppBackendPolicy::decode(t);
             (void)p.connectionBlock(std::nullopt);
             (void)p.updateTarget(std::nullopt);
         }},
        {credentials,
         [](const std::string& t) {
             const auto c = SessionCredentials::decode(t);
             c.validate(ServerSession("s", ServerState::ready, "on", "us-west-2", 0.0, now + 60, "10.0.0.1"), now);
         }},
        {R"({"apiURL":")" + test::apiURL + R"(","region":"us-west-2","installationId":")" + test::installationId +
             R"("})",
         [](const std::string& t) { DeploymentConfiguration::decode(t).validate(); }},
        {R"({"region":"us-west-2","name":"Oregon","country":"United States","countryCode":"US","available":true})",
         [](const std::string& t) { (void)VPNLocation::decode(t); }},
        {test::credentialsText(), [](const std::string& t) { (void)VPNProfile::configuration(t, "10.0.0.1"); }},
    };
    for (const auto& [sample, read] : readers) {
        ASSERT_NO_THROW(read(sample)) << sample;
        for (const auto& text : damaged(sample, random)) {
            try {
                read(text);
            } catch (const KelvoError&) {
            } catch (const json::JsonError&) {
            } catch (const std::exception& error) {
                ADD_FAILURE() << "unexpected " << typeid(error).name() << ": " << error.what() << " for " << text;
            }
        }
    }
}

}  // namespace
}  // namespace kelvo
