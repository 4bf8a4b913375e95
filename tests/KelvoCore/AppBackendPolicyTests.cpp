#include "KelvoCore/AppBackendPolicy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {
namespace {

const std::string digestA(64, 'a');
const std::string digestB(64, 'b');
const std::string invalidPolicy = "The update policy is invalid. Install a verified app release.";

json::Json targetJson(const std::string& version, std::vector<std::string> upgradeFrom,
                      const std::string& publicKey = "release-key") {
    return json::Json{{"version", version},      {"sha256", digestA},          {"installerSha256", digestB},
                      {"publicKey", publicKey},  {"upgradeFrom", upgradeFrom}, {"requiresServerRebuild", false},
                      {"releaseNotes", "Notes."}};
}

json::Json policyJson() {
    return json::Json{{"schemaVersion", 1},
                      {"appVersion", "1.4"},
                      {"supportedProtocols", {1, 2}},
                      {"minimumBackendVersion", "1.2.0"},
                      {"allowLegacyBackend", false},
                      {"featureRequirements", {{"staged-switching", "1.3.0"}}},
                      {"target", targetJson("1.4.0", {"1.2.0", "1.3.0"})}};
}

BackendManifest manifest(const std::string& version, std::int64_t protocol = 2, std::int64_t schema = 1,
                         std::vector<std::string> features = {"staged-switching"}) {
    BackendManifest m;
    m.schemaVersion = schema;
    m.version = version;
    m.protocolVersion = protocol;
    m.dataSchemaVersion = 1;
    m.runtimeVersion = "22";
    m.features = std::move(features);
    m.architecture = "arm64";
    return m;
}

std::string validation(const json::Json& document) {
    try {
        AppBackendPolicy::fromJson(document).validate();
    } catch (const KelvoError& error) {
        return error.message();
    }
    return "";
}

TEST(AppBackendPolicy, validateRunsItsChecksInOrder) {
    const std::string update = "Update this app to read its backend policy.";
    const std::string version = "Invalid release version.";
    const std::string release = "Invalid packaged backend release.";
    struct Case {
        std::string name;
        std::function<void(json::Json&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"valid", [](auto&) {}, ""},
        {"schema 2", [](auto& p) { p["schemaVersion"] = 2; }, update},
        {"no protocols", [](auto& p) { p["supportedProtocols"] = json::Json::array(); }, update},
        {"legacy with a minimum", [](auto& p) { p["allowLegacyBackend"] = true; }, update},
        {"legacy at 0.0.0",
         [](auto& p) {
             p["allowLegacyBackend"] = true;
             p["minimumBackendVersion"] = "0.0.0";
         },
         ""},
        {"three-part app version", [](auto& p) { p["appVersion"] = "1.4.0"; }, ""},
        {"one-part app version", [](auto& p) { p["appVersion"] = "1"; }, version},
        {"app version ending in a dot", [](auto& p) { p["appVersion"] = "1.4."; }, version},
        {"four-part app version", [](auto& p) { p["appVersion"] = "1.4.0.1"; }, version},
        {"bad minimum", [](auto& p) { p["minimumBackendVersion"] = "1.2"; }, version},
        {"bad feature version", [](auto& p) { p["featureRequirements"]["staged-switching"] = "2.1"; }, version},
        {"unknown feature name", [](auto& p) { p["featureRequirements"]["teleport"] = "9.0.0"; }, ""},
        {"target at the minimum", [](auto& p) { p["target"]["version"] = "1.2.0"; }, ""},
        {"target below the minimum", [](auto& p) { p["target"]["version"] = "1.1.9"; }, release},
        {"target version unreadable", [](auto& p) { p["target"]["version"] = "v2"; }, version},
        {"uppercase digest", [](auto& p) { p["target"]["sha256"] = std::string(63, 'a') + "A"; }, release},
        {"short digest", [](auto& p) { p["target"]["sha256"] = std::string(63, 'a'); }, release},
        {"long installer digest", [](auto& p) { p["target"]["installerSha256"] = std::string(65, 'b'); }, release},
        {"empty upgradeFrom", [](auto& p) { p["target"]["upgradeFrom"] = json::Json::array(); }, release},
        {"bad upgradeFrom entry", [](auto& p) { p["target"]["upgradeFrom"] = {"1.2"}; }, version},
        {"no target", [](auto& p) { p.erase("target"); }, ""},
        {"bad repair target", [](auto& p) { p["repairTargets"] = json::Json::array({targetJson("1.3.0", {})}); },
         release},
        {"schema before everything",
         [](auto& p) {
             p["schemaVersion"] = 3;
             p["appVersion"] = "x";
         },
         update},
    };
    for (const auto& c : cases) {
        auto document = policyJson();
        c.change(document);
        EXPECT_EQ(validation(document), c.message) << c.name;
    }
    // The application version is checked as "1.4.0" and kept as written.
    EXPECT_EQ(AppBackendPolicy::fromJson(policyJson()).appVersion, "1.4");
}

TEST(AppBackendPolicy, connectionBlock) {
    const auto policy = AppBackendPolicy::fromJson(policyJson());
    EXPECT_EQ(policy.connectionBlock(std::nullopt), "Update your backend before connecting. Open Settings.");
    EXPECT_EQ(policy.connectionBlock(manifest("1.2.0")), std::nullopt);
    EXPECT_EQ(policy.connectionBlock(manifest("9.0.0")), std::nullopt);
    EXPECT_EQ(policy.connectionBlock(manifest("1.1.9")), "A backend update is required. Open Settings.");
    const std::string incompatible = "This app and backend are incompatible. Check for an app update.";
    EXPECT_EQ(policy.connectionBlock(manifest("1.0.0", 2, 2)), incompatible);
    EXPECT_EQ(policy.connectionBlock(manifest("1.0.0", 3)), incompatible);
    EXPECT_EQ(policy.connectionBlock(manifest("latest")), invalidPolicy);

    auto legacy = policyJson();
    legacy["allowLegacyBackend"] = true;
    legacy["minimumBackendVersion"] = "0.0.0";
    EXPECT_EQ(AppBackendPolicy::fromJson(legacy).connectionBlock(std::nullopt), std::nullopt);

    // A policy that fails its own check blocks every backend.
    auto broken = policyJson();
    broken["repairTargets"] = json::Json::array({targetJson("1.3.0", {"1.2.0"}), targetJson("1.3.1", {})});
    for (const auto& backend : {std::optional<BackendManifest>{}, std::optional(manifest("1.4.0"))})
        EXPECT_EQ(AppBackendPolicy::fromJson(broken).connectionBlock(backend), invalidPolicy);
}

TEST(AppBackendPolicy, updateTargetPrefersThePackagedTargetThenAQualifyingRepair) {
    auto document = policyJson();
    document["target"] = targetJson("1.3.0", {"1.2.0"}, "K");
    document["repairTargets"] =
        json::Json::array({targetJson("1.1.0", {"1.0.0"}, "other"), targetJson("1.2.0", {"1.0.0"}, "K")});
    document["minimumBackendVersion"] = "1.0.0";
    const auto policy = AppBackendPolicy::fromJson(document);
    ASSERT_EQ(validation(document), "");

    EXPECT_EQ(policy.updateTarget(manifest("1.0.0"))->version, "1.2.0");
    EXPECT_EQ(policy.updateTarget(manifest("1.2.0"))->version, "1.3.0");
    EXPECT_FALSE(policy.updateTarget(manifest("1.3.0")));
    EXPECT_FALSE(policy.updateTarget(manifest("1.4.0")));
    EXPECT_FALSE(policy.updateTarget(manifest("1.1.5")));
    EXPECT_FALSE(policy.updateTarget(manifest("garbage")));
    EXPECT_TRUE(policy.updateAvailable(manifest("1.0.0")));
    EXPECT_FALSE(policy.updateAvailable(manifest("1.3.0")));

    auto listsR1 = document;
    listsR1["target"]["upgradeFrom"] = {"1.1.0"};
    EXPECT_FALSE(AppBackendPolicy::fromJson(listsR1).updateTarget(manifest("1.0.0")));

    // Repairs that are not between the backend and the packaged release are never offered.
    auto sameAsTarget = document;
    sameAsTarget["target"]["upgradeFrom"] = {"1.2.0", "1.3.0", "1.0.0"};
    sameAsTarget["repairTargets"] = json::Json::array({targetJson("1.3.0", {"0.9.0"}, "K")});
    EXPECT_FALSE(AppBackendPolicy::fromJson(sameAsTarget).updateTarget(manifest("0.9.0")));
    auto notNewer = document;
    notNewer["repairTargets"] = json::Json::array({targetJson("1.0.0", {"1.0.0"}, "K")});
    notNewer["target"]["upgradeFrom"] = {"1.2.0", "1.0.0"};
    EXPECT_EQ(AppBackendPolicy::fromJson(notNewer).updateTarget(manifest("1.0.0"))->version, "1.3.0");
    notNewer["target"]["upgradeFrom"] = {"1.2.0"};
    EXPECT_FALSE(AppBackendPolicy::fromJson(notNewer).updateTarget(manifest("1.0.0")));
}

TEST(AppBackendPolicy, updateTargetForABackendWithoutManifest) {
    auto document = policyJson();
    EXPECT_FALSE(AppBackendPolicy::fromJson(document).updateTarget(std::nullopt));
    document["target"]["bootstrapFrom"] = json::Json::object();
    EXPECT_FALSE(AppBackendPolicy::fromJson(document).updateTarget(std::nullopt));
    document["target"]["bootstrapFrom"] = {{digestA, "1.0.0"}};
    EXPECT_EQ(AppBackendPolicy::fromJson(document).updateTarget(std::nullopt)->version, "1.4.0");

    auto repairsOnly = policyJson();
    repairsOnly.erase("target");
    repairsOnly["repairTargets"] = json::Json::array({targetJson("1.3.0", {"1.2.0"})});
    EXPECT_FALSE(AppBackendPolicy::fromJson(repairsOnly).updateTarget(manifest("1.2.0")));
}

TEST(AppBackendPolicy, supports) {
    const auto policy = AppBackendPolicy::fromJson(policyJson());
    EXPECT_TRUE(policy.supports("staged-switching", manifest("1.3.0")));
    EXPECT_TRUE(policy.supports("staged-switching", manifest("2.0.0")));
    EXPECT_FALSE(policy.supports("staged-switching", manifest("1.2.9")));
    EXPECT_FALSE(policy.supports("staged-switching", manifest("1.3.0", 2, 1, {})));
    EXPECT_FALSE(policy.supports("backend-updates", manifest("1.3.0", 2, 1, {"backend-updates"})));
    EXPECT_FALSE(policy.supports("staged-switching", manifest("1.3.0", 9)));
    EXPECT_FALSE(policy.supports("staged-switching", manifest("1.3.0", 2, 2)));
    EXPECT_FALSE(policy.supports("staged-switching", manifest("v1.3")));
    EXPECT_FALSE(policy.supports("staged-switching", std::nullopt));
    auto legacy = policyJson();
    legacy["allowLegacyBackend"] = true;
    legacy["minimumBackendVersion"] = "0.0.0";
    EXPECT_FALSE(AppBackendPolicy::fromJson(legacy).supports("staged-switching", std::nullopt));
    auto badRequirement = policyJson();
    badRequirement["featureRequirements"]["staged-switching"] = "soon";
    EXPECT_FALSE(AppBackendPolicy::fromJson(badRequirement).supports("staged-switching", manifest("9.0.0")));
}

TEST(AppBackendPolicy, codingRoundTripsAndRequiresItsKeys) {
    auto document = policyJson();
    document["repairTargets"] = json::Json::array({targetJson("1.3.0", {"1.2.0"})});
    const auto policy = AppBackendPolicy::fromJson(document);
    EXPECT_EQ(json::write(policy.toJson()), json::write(document));
    auto nulls = policyJson();
    nulls["target"] = nullptr;
    nulls["repairTargets"] = nullptr;
    EXPECT_FALSE(AppBackendPolicy::fromJson(nulls).target);
    for (const char* key : {"schemaVersion", "appVersion", "supportedProtocols", "minimumBackendVersion",
                            "allowLegacyBackend", "featureRequirements"}) {
        auto missing = policyJson();
        missing.erase(key);
        EXPECT_THROW(AppBackendPolicy::fromJson(missing), json::JsonError) << key;
    }
    auto badProtocols = policyJson();
    badProtocols["supportedProtocols"] = {"1"};
    EXPECT_THROW(AppBackendPolicy::fromJson(badProtocols), json::JsonError);
}

}  // namespace
}  // namespace kelvo
