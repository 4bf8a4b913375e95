/*
 * Converts one packaged backend release to and from JSON. Only types are checked here;
 * AppBackendPolicy::validate checks digests and versions later.
 */
#include "KelvoCore/BackendUpdateTarget.h"

#include <nlohmann/json.hpp>

#include "KelvoCore/RecordCoding.h"
#include "Platform/core/Json.h"

namespace kelvo {

// Every key except bootstrapFrom is required.
BackendUpdateTarget BackendUpdateTarget::fromJson(const nlohmann::ordered_json& value, const std::string& path) {
    const json::ObjectReader r(value, path);
    BackendUpdateTarget t;
    t.version = r.string("version");
    t.sha256 = r.string("sha256");
    t.installerSha256 = r.string("installerSha256");
    t.publicKey = r.string("publicKey");
    t.upgradeFrom = json::readArray<std::string>(r.array("upgradeFrom"), r.pathOf("upgradeFrom"), json::readString);
    t.requiresServerRebuild = r.boolean("requiresServerRebuild");
    t.releaseNotes = r.string("releaseNotes");
    // An empty object gives an empty map, which AppBackendPolicy::updateTarget treats like absence
    // for a backend without a manifest.
    if (auto map = r.optionalObject("bootstrapFrom")) {
        std::map<std::string, std::string> entries;
        // Every entry must be a string; entries are stored in key order.
        for (const auto& [key, entry] : map->raw().items()) entries[key] = json::readString(entry, map->pathOf(key));
        t.bootstrapFrom = std::move(entries);
    }
    return t;
}

// Errors name keys from the top level, since the path is empty.
BackendUpdateTarget BackendUpdateTarget::decode(std::string_view text) {
    return fromJson(json::parse(text));
}

nlohmann::ordered_json BackendUpdateTarget::toJson() const {
    coding::RecordWriter w;
    w.set("version", version)
        .set("sha256", sha256)
        .set("installerSha256", installerSha256)
        .set("publicKey", publicKey)
        .set("upgradeFrom", upgradeFrom)
        .set("requiresServerRebuild", requiresServerRebuild)
        .set("releaseNotes", releaseNotes);
    // Written only when present, so an absent map stays absent after a round trip, while an empty
    // one comes back as {}.
    if (bootstrapFrom) {
        json::Json map = json::Json::object();
        for (const auto& [key, entry] : *bootstrapFrom) map[key] = entry;
        w.setJson("bootstrapFrom", map);
    }
    return w.take();
}

std::string BackendUpdateTarget::encode() const {
    return json::write(toJson());
}

}  // namespace kelvo
