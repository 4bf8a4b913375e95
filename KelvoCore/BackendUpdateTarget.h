// One packaged backend release the application can install.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvo {

struct BackendUpdateTarget {
    std::string version;
    std::string sha256;                    // of the release package
    std::string installerSha256;           // of the installer template
    std::string publicKey;                 // Ed25519, verifies the signed delivery
    std::vector<std::string> upgradeFrom;  // matched by exact text, order significant
    bool requiresServerRebuild = false;
    std::string releaseNotes;
    // Present and non-empty: installable on a backend that reports no manifest. Carried unchanged.
    std::optional<std::map<std::string, std::string>> bootstrapFrom;

    // Decoding checks types only; the policy checks digests and versions.
    static BackendUpdateTarget fromJson(const nlohmann::ordered_json& value, const std::string& path = {});
    static BackendUpdateTarget decode(std::string_view text);
    nlohmann::ordered_json toJson() const;
    std::string encode() const;

    friend bool operator==(const BackendUpdateTarget&, const BackendUpdateTarget&) = default;
};

}  // namespace kelvo
