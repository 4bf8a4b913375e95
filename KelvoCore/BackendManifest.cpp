/*
 * Converts the backend's self-description to and from JSON, with no checks beyond key presence and
 * value types.
 */
#include "KelvoCore/BackendManifest.h"

#include <nlohmann/json.hpp>

#include "KelvoCore/RecordCoding.h"
#include "Platform/core/Json.h"

namespace kelvo {

// Optional keys that are absent stay empty; every other key must be present with the right type.
BackendManifest BackendManifest::fromJson(const nlohmann::ordered_json& value, const std::string& path) {
    const json::ObjectReader r(value, path);
    BackendManifest m;
    m.schemaVersion = r.integer("schemaVersion");
    m.version = r.string("version");
    m.protocolVersion = r.integer("protocolVersion");
    m.dataSchemaVersion = r.integer("dataSchemaVersion");
    m.runtimeVersion = r.string("runtimeVersion");
    m.installedRuntimeVersion = r.optionalString("installedRuntimeVersion");
    // Each element must be a string, otherwise json::JsonError names its path.
    m.features = json::readArray<std::string>(r.array("features"), r.pathOf("features"), json::readString);
    m.architecture = r.string("architecture");
    m.stackName = r.optionalString("stackName");
    return m;
}

// Decodes with an empty path, so errors name keys from the top level.
BackendManifest BackendManifest::decode(std::string_view text) {
    return fromJson(json::parse(text));
}

// Keys are written in a fixed order; the optional members are handed to the writer as they are.
nlohmann::ordered_json BackendManifest::toJson() const {
    coding::RecordWriter w;
    w.set("schemaVersion", schemaVersion)
        .set("version", version)
        .set("protocolVersion", protocolVersion)
        .set("dataSchemaVersion", dataSchemaVersion)
        .set("runtimeVersion", runtimeVersion)
        .set("installedRuntimeVersion", installedRuntimeVersion)
        .set("features", features)
        .set("architecture", architecture)
        .set("stackName", stackName);
    return w.take();
}

std::string BackendManifest::encode() const {
    return json::write(toJson());
}

}  // namespace kelvo
