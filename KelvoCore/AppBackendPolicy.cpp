/*
 * Decides, from a decoded backend policy and the manifest a backend reports, whether the app may
 * connect, which packaged release can be installed, and whether a feature may be used. Each
 * decision compares release texts through ReleaseVersion and protocol numbers against the policy's
 * lists. validate checks the policy's own fields, and connectionBlock runs it first, so a policy
 * that fails its checks blocks every connection. fromJson and toJson carry the fields to and from
 * JSON. Optional members are written only when present, so their presence survives a round trip.
 */
#include "KelvoCore/AppBackendPolicy.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "KelvoCore/RecordCoding.h"
#include "KelvoCore/ReleaseVersion.h"
#include "KelvoCore/TextRules.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {
namespace {

// Shown to the user whenever the policy itself fails its checks or its minimum release cannot be
// parsed.
constexpr std::string_view invalidPolicy = "The update policy is invalid. Install a verified app release.";
constexpr std::string_view invalidRelease = "Invalid packaged backend release.";

// Exact text match, so "1.2" never matches "1.2.0".
bool contains(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

bool speaks(const std::vector<std::int64_t>& protocols, std::int64_t protocol) {
    return std::find(protocols.begin(), protocols.end(), protocol) != protocols.end();
}

// Throws invalidRelease unless the target is at least the policy minimum, both digests are 64
// lowercase hex characters, and upgradeFrom is non-empty.
void validateTarget(const BackendUpdateTarget& target, const ReleaseVersion& minimum) {
    const ReleaseVersion version(target.version);
    if (version < minimum) throw KelvoError(std::string(invalidRelease));
    if (!text::isLowercaseHex(target.sha256, 64)) throw KelvoError(std::string(invalidRelease));
    if (!text::isLowercaseHex(target.installerSha256, 64)) throw KelvoError(std::string(invalidRelease));
    if (target.upgradeFrom.empty()) throw KelvoError(std::string(invalidRelease));
    // Each upgradeFrom entry is constructed only to check that it parses; a bad one throws.
    for (const auto& from : target.upgradeFrom) (void)ReleaseVersion(from);
}

}  // namespace

void AppBackendPolicy::validate() const {
    // A legacy backend may be allowed only when the minimum is literally "0.0.0"; for example,
    // "0.0" with allowLegacyBackend is rejected.
    if (schemaVersion != 1 || supportedProtocols.empty() || (allowLegacyBackend && minimumBackendVersion != "0.0.0"))
        throw KelvoError("Update this app to read its backend policy.");
    // A two-part application version is read as its ".0" release; the stored text stays as it is.
    const bool twoParts = text::splitKeepingEmpty(appVersion, '.').size() == 2;
    (void)ReleaseVersion(twoParts ? appVersion + ".0" : appVersion);
    const ReleaseVersion minimum(minimumBackendVersion);
    // Only the versions are checked; feature names are not.
    for (const auto& [feature, version] : featureRequirements) (void)ReleaseVersion(version);
    if (target) validateTarget(*target, minimum);
    if (repairTargets)
        for (const auto& repair : *repairTargets) validateTarget(repair, minimum);
}

// Runs its checks in order: policy validity, a missing manifest, schema and protocol, then the
// release minimum. It returns the first blocking sentence, or none when the connection may
// proceed.
std::optional<std::string> AppBackendPolicy::connectionBlock(const std::optional<BackendManifest>& backend) const {
    try {
        validate();
    } catch (const KelvoError&) {
        return std::string(invalidPolicy);
    }
    // No manifest means a legacy backend.
    if (!backend) {
        if (allowLegacyBackend) return std::nullopt;
        return "Update your backend before connecting. Open Settings.";
    }
    if (backend->schemaVersion != 1 || !speaks(supportedProtocols, backend->protocolVersion))
        return "This app and backend are incompatible. Check for an app update.";
    const auto version = ReleaseVersion::parse(backend->version);
    const auto minimum = ReleaseVersion::parse(minimumBackendVersion);
    // Parsing again gives an optional instead of a throw, keeping this method free of exceptions.
    if (!version || !minimum) return std::string(invalidPolicy);
    if (*version < *minimum) return "A backend update is required. Open Settings.";
    return std::nullopt;
}

// Does not call validate; an unparsable version simply yields none.
std::optional<BackendUpdateTarget> AppBackendPolicy::updateTarget(const std::optional<BackendManifest>& backend) const {
    if (!target) return std::nullopt;
    if (!backend) {
        // A manifest-less backend can only take the main target, and only when bootstrapFrom holds
        // at least one entry.
        if (target->bootstrapFrom && !target->bootstrapFrom->empty()) return target;
        return std::nullopt;
    }
    const auto installed = ReleaseVersion::parse(backend->version);
    const auto packaged = ReleaseVersion::parse(target->version);
    if (!installed || !packaged) return std::nullopt;
    // Equal or newer installed releases get nothing, even when listed in upgradeFrom.
    if (!(*installed < *packaged)) return std::nullopt;
    if (contains(target->upgradeFrom, backend->version)) return target;
    if (!repairTargets) return std::nullopt;
    // Two-step path: the first repair in list order that accepts the installed text wins. For
    // example, installed 1.0.0 with target 1.3.0 (upgradeFrom ["1.2.0"]) and repair 1.2.0
    // (upgradeFrom ["1.0.0"]) returns the repair.
    for (const auto& repair : *repairTargets) {
        const auto version = ReleaseVersion::parse(repair.version);
        if (!version) continue;
        // The repair must lie strictly between installed and packaged, and the target must accept
        // the repair's exact text. It must also carry the same signing key.
        if (contains(repair.upgradeFrom, backend->version) && *installed < *version && *version < *packaged &&
            contains(target->upgradeFrom, repair.version) && repair.publicKey == target->publicKey)
            return repair;
    }
    return std::nullopt;
}

bool AppBackendPolicy::updateAvailable(const std::optional<BackendManifest>& backend) const {
    return updateTarget(backend).has_value();
}

// Requires all of the following: a compatible manifest, the feature named in its features, a
// requirement in the policy, and a backend release at or above that requirement.
bool AppBackendPolicy::supports(std::string_view feature, const std::optional<BackendManifest>& backend) const {
    if (!backend || backend->schemaVersion != 1 || !speaks(supportedProtocols, backend->protocolVersion)) return false;
    if (!contains(backend->features, feature)) return false;
    const auto requirement = featureRequirements.find(std::string(feature));
    // A feature the policy names no requirement for is never supported.
    if (requirement == featureRequirements.end()) return false;
    const auto required = ReleaseVersion::parse(requirement->second);
    if (!required) return false;
    const auto version = ReleaseVersion::parse(backend->version);
    if (!version) return false;
    return !(*version < *required);
}

// Each reader call throws json::JsonError for a missing key or wrong type; no version or digest is
// checked here.
AppBackendPolicy AppBackendPolicy::fromJson(const nlohmann::ordered_json& value, const std::string& path) {
    const json::ObjectReader r(value, path);
    AppBackendPolicy p;
    p.schemaVersion = r.integer("schemaVersion");
    p.appVersion = r.string("appVersion");
    p.supportedProtocols = json::readArray<std::int64_t>(
        r.array("supportedProtocols"), r.pathOf("supportedProtocols"),
        [](const json::Json& element, const std::string& at) { return json::readInteger(element, at); });
    p.minimumBackendVersion = r.string("minimumBackendVersion");
    p.allowLegacyBackend = r.boolean("allowLegacyBackend");
    const auto requirements = r.object("featureRequirements");
    // Every value must be a string; the map orders features by name, not by JSON order.
    for (const auto& [key, entry] : requirements.raw().items())
        p.featureRequirements[key] = json::readString(entry, requirements.pathOf(key));
    if (auto t = r.optionalObject("target")) p.target = BackendUpdateTarget::fromJson(t->raw(), t->path());
    // An absent key leaves repairTargets unset, while an empty array sets it to an empty list.
    if (const auto* repairs = r.optionalArray("repairTargets"))
        p.repairTargets = json::readArray<BackendUpdateTarget>(*repairs, r.pathOf("repairTargets"),
                                                               [](const json::Json& element, const std::string& at) {
                                                                   return BackendUpdateTarget::fromJson(element, at);
                                                               });
    return p;
}

AppBackendPolicy AppBackendPolicy::decode(std::string_view text) {
    return fromJson(json::parse(text));
}

// Keys follow a fixed order; the maps are emitted in their sorted order.
nlohmann::ordered_json AppBackendPolicy::toJson() const {
    coding::RecordWriter w;
    json::Json protocols = json::Json::array();
    for (const auto protocol : supportedProtocols) protocols.push_back(protocol);
    json::Json requirements = json::Json::object();
    for (const auto& [feature, version] : featureRequirements) requirements[feature] = version;
    w.set("schemaVersion", schemaVersion)
        .set("appVersion", appVersion)
        .setJson("supportedProtocols", protocols)
        .set("minimumBackendVersion", minimumBackendVersion)
        .set("allowLegacyBackend", allowLegacyBackend)
        .setJson("featureRequirements", requirements);
    if (target) w.setJson("target", target->toJson());
    // A present but empty list is written as [], keeping it distinct from absent.
    if (repairTargets) {
        json::Json repairs = json::Json::array();
        for (const auto& repair : *repairTargets) repairs.push_back(repair.toJson());
        w.setJson("repairTargets", repairs);
    }
    return w.take();
}

std::string AppBackendPolicy::encode() const {
    return json::write(toJson());
}

}  // namespace kelvo
