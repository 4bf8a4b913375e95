// Loading the backend policy resource and the connection gate.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "KelvoMac/api/BackendPolicyResource.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {
namespace {

// Builds a valid schema-1 policy for the given app version; setting allowLegacy overrides
// `minimum` with "0.0.0", so policyText("1.4.0", true) lets even a missing manifest through the
// gate, as the legacy case below shows.
std::string policyText(const std::string& appVersion, bool allowLegacy = false, std::string minimum = "1.2.0") {
    json::Json policy = json::parse(
        R"({"schemaVersion":1,"supportedProtocols":[1],"featureRequirements":{"staged-switching":"1.3.0"}})");
    policy["appVersion"] = appVersion;
    policy["allowLegacyBackend"] = allowLegacy;
    policy["minimumBackendVersion"] = allowLegacy ? "0.0.0" : minimum;
    return json::write(policy);
}

// Every manifest here differs only by version, so each gate expectation turns on that version
// against the policy's minimum, "1.2.0" by default.
BackendManifest manifest(std::string version) {
    BackendManifest m;
    m.schemaVersion = 1;
    m.version = std::move(version);
    m.protocolVersion = 1;
    m.dataSchemaVersion = 1;
    m.runtimeVersion = "1";
    m.architecture = "arm64";
    return m;
}

// Folds a load into one string so a single EXPECT_EQ can check success, a KelvoError's sentence or
// malformed JSON ("<json>"); any other exception escapes and fails the test.
std::string loadError(const ResourceLoader& resources, const std::string& version) {
    try {
        (void)loadBackendPolicyResource(resources, version);
        return "<loaded>";
    } catch (const KelvoError& e) {
        return e.message();
    } catch (const json::JsonError&) {
        return "<json>";
    }
}

// Each later add under the same name must replace the earlier document, since every expectation
// that follows depends on the newest text.
TEST(BackendPolicyResourceTest, LoadsOnlyAMatchingValidPolicy) {
    MemoryResourceLoader resources;
    EXPECT_EQ(loadError(resources, "1.4.0"), "This app is missing its backend policy.");
    resources.add("BackendPolicy.json", toBytes(policyText("1.4.0")));
    EXPECT_EQ(loadBackendPolicyResource(resources, "1.4.0").appVersion, "1.4.0");
    // The app version must match exactly: "1.4.1" and an empty version are both refused.
    EXPECT_EQ(loadError(resources, "1.4.1"), "The backend policy does not match this app release.");
    EXPECT_EQ(loadError(resources, ""), "The backend policy does not match this app release.");
    resources.add("BackendPolicy.json", toBytes(policyText("1.4")));
    // "1.4" is not accepted as the release "1.4.0", so trailing zeros are not filled in.
    EXPECT_EQ(loadError(resources, "1.4.0"), "The backend policy does not match this app release.");
    resources.add("BackendPolicy.json", toBytes("{"));
    EXPECT_EQ(loadError(resources, "1.4.0"), "<json>");
    // A schema version of 2 asks for an app update, even though the rest of the document would
    // otherwise be valid.
    resources.add("BackendPolicy.json", toBytes(R"({"schemaVersion":2,"appVersion":"1.4.0","supportedProtocols":[1],
        "minimumBackendVersion":"1.0.0","allowLegacyBackend":false,"featureRequirements":{}})"));
    EXPECT_EQ(loadError(resources, "1.4.0"), "Update this app to read its backend policy.");
}

TEST(BackendPolicyResourceTest, GateThrowsTheLoadErrorOrThePolicysSentence) {
    MemoryResourceLoader resources;
    resources.add("BackendPolicy.json", toBytes(policyText("1.4.0")));
    // An outcome with a policy and a null error is what the gate reads as a successful load;
    // "1.2.0" equals the minimum and passes, so the minimum is inclusive.
    const BackendPolicyOutcome loaded{loadBackendPolicyResource(resources, "1.4.0"), nullptr};
    EXPECT_NO_THROW(requireCompatibleBackend(loaded, manifest("1.2.0")));
    auto sentence = [&](const BackendPolicyOutcome& outcome, const std::optional<BackendManifest>& backend) {
        try {
            requireCompatibleBackend(outcome, backend);
            return std::string("<allowed>");
        } catch (const KelvoError& e) {
            return e.message();
        }
    };
    // "1.1.9" falls just below the minimum "1.2.0" and is blocked.
    EXPECT_EQ(sentence(loaded, manifest("1.1.9")), "A backend update is required. Open Settings.");
    // No manifest at all is blocked with its own sentence rather than allowed.
    EXPECT_EQ(sentence(loaded, std::nullopt), "Update your backend before connecting. Open Settings.");

    resources.add("BackendPolicy.json", toBytes(policyText("1.4.0", true)));
    const BackendPolicyOutcome legacy{loadBackendPolicyResource(resources, "1.4.0"), nullptr};
    // With allowLegacyBackend the minimum becomes "0.0.0" and a missing manifest passes.
    EXPECT_EQ(sentence(legacy, std::nullopt), "<allowed>");

    // A stored load error wins over any backend: the gate rethrows it even for "1.2.0", which the
    // loaded policy allowed.
    const BackendPolicyOutcome failed{std::nullopt,
                                      std::make_exception_ptr(KelvoError("This app is missing its backend policy."))};
    EXPECT_EQ(sentence(failed, manifest("1.2.0")), "This app is missing its backend policy.");
}

// The counting loader finds nothing, so the process-wide load fails; the test checks that the
// failure itself is cached rather than retried.
TEST(BackendPolicyResourceTest, TheProcessLoadsTheResourceOnce) {
    struct Counting final : ResourceLoader {
        mutable int loads = 0;
        std::optional<Bytes> load(const std::string&) const override {
            ++loads;
            return std::nullopt;
        }
    };
    auto counting = std::make_shared<Counting>();
    setBackendPolicyResources(counting);
    const auto& first = cachedBackendPolicy();
    const auto& second = cachedBackendPolicy();
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(counting->loads, 1);
    ASSERT_TRUE(first.error);
    // The one-argument gate reads the cached outcome, rethrowing the same load error on each call
    // without another read, so loads stays at 1 after two calls.
    for (int i = 0; i < 2; ++i) {
        try {
            requireCompatibleBackend(manifest("1.2.0"));
            ADD_FAILURE();
        } catch (const KelvoError& e) {
            EXPECT_EQ(e.message(), "This app is missing its backend policy.");
        }
    }
    EXPECT_EQ(counting->loads, 1);
}

// The policy compiled into the application: valid, written for this release, letting the
// project's own backends connect and switch locations, and offering no backend update.
TEST(BackendPolicyResourceTest, TheShippedPolicyServesThisRelease) {
    // KELVO_PROJECT_VERSION is passed as the app version, so the compiled-in resource must name
    // this exact release or the load throws.
    const auto policy = loadBackendPolicyResource(QtResourceLoader(), KELVO_PROJECT_VERSION);
    auto backend = manifest("1.0.0");
    backend.features = {"staged-switching"};
    EXPECT_EQ(policy.connectionBlock(backend), std::nullopt);
    EXPECT_TRUE(policy.supports("staged-switching", backend));
    EXPECT_FALSE(policy.updateAvailable(backend));
    EXPECT_EQ(policy.connectionBlock(manifest("0.9.0")), "A backend update is required. Open Settings.");
    // Even the shipped policy blocks a backend that has no manifest.
    EXPECT_TRUE(policy.connectionBlock(std::nullopt).has_value());
}

}  // namespace
}  // namespace kelvo
