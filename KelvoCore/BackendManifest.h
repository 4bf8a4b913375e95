// What the deployed backend reports about itself; carried inside the session snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvo {

struct BackendManifest {
    std::int64_t schemaVersion = 0;
    std::string version;  // release text; parsed only when compared, so any text decodes
    std::int64_t protocolVersion = 0;
    std::int64_t dataSchemaVersion = 0;
    std::string runtimeVersion;
    std::optional<std::string> installedRuntimeVersion;
    std::vector<std::string> features;
    std::string architecture;
    std::optional<std::string> stackName;

    // Throws json::JsonError for a missing required key or a value of the wrong type.
    static BackendManifest fromJson(const nlohmann::ordered_json& value, const std::string& path = {});
    static BackendManifest decode(std::string_view text);
    nlohmann::ordered_json toJson() const;
    std::string encode() const;

    friend bool operator==(const BackendManifest&, const BackendManifest&) = default;
};

}  // namespace kelvo
