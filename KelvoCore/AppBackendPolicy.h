// The application's backend policy: which deployed backends this release works with, from which
// backend release each feature is used, and which packaged releases it can install.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "KelvoCore/BackendManifest.h"
#include "KelvoCore/BackendUpdateTarget.h"

namespace kelvo {

struct AppBackendPolicy {
    std::int64_t schemaVersion = 0;
    std::string appVersion;  // two or three dot-separated parts
    std::vector<std::int64_t> supportedProtocols;
    std::string minimumBackendVersion;
    bool allowLegacyBackend = false;
    std::map<std::string, std::string> featureRequirements;  // feature name -> lowest backend release
    std::optional<BackendUpdateTarget> target;
    std::optional<std::vector<BackendUpdateTarget>> repairTargets;  // absent behaves as empty

    // Checks the policy's own consistency; throws KelvoError ("Update this app to read its backend
    // policy.", "Invalid release version." or "Invalid packaged backend release.").
    void validate() const;

    // The sentence that forbids new connections to this backend, or none. A backend without a
    // manifest is a legacy backend. Never throws.
    std::optional<std::string> connectionBlock(const std::optional<BackendManifest>& backend) const;

    // The packaged target or a repair target that can be installed on this backend, or none.
    std::optional<BackendUpdateTarget> updateTarget(const std::optional<BackendManifest>& backend) const;
    bool updateAvailable(const std::optional<BackendManifest>& backend) const;

    // Whether the backend offers the feature at the release the policy requires for it.
    bool supports(std::string_view feature, const std::optional<BackendManifest>& backend) const;

    // Throws json::JsonError.
    static AppBackendPolicy fromJson(const nlohmann::ordered_json& value, const std::string& path = {});
    static AppBackendPolicy decode(std::string_view text);
    nlohmann::ordered_json toJson() const;
    std::string encode() const;
};

}  // namespace kelvo
