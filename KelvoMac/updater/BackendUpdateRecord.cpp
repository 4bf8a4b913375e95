#include "KelvoMac/updater/BackendUpdateRecord.h"

#include <QUuid>
#include <array>
#include <nlohmann/json.hpp>

#include "Platform/core/Json.h"

namespace kelvo {

BackendUpdateRecord BackendUpdateRecord::make(DeploymentConfiguration configuration, BackendUpdateTarget target) {
    return BackendUpdateRecord{std::move(configuration),
                               std::move(target),
                               QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString(),
                               std::nullopt,
                               std::nullopt,
                               "prepare",
                               std::nullopt,
                               0,
                               {},
                               std::nullopt};
}

nlohmann::ordered_json BackendUpdateRecord::toJson() const {
    json::ObjectWriter w;
    w.set("configuration", configuration.toJson()).set("target", target.toJson()).set("id", id);
    if (grant) w.set("grant", grant->toJson());
    if (scope) w.set("scope", scope->toJson());
    w.set("phase", phase).set("remote", remote).set("expiresAt", expiresAt);
    w.set("changes", nlohmann::ordered_json(changes));
    w.set("permissions", permissions);
    return w.take();
}

BackendUpdateRecord BackendUpdateRecord::fromJson(const nlohmann::ordered_json& value, const std::string& path) {
    const json::ObjectReader r(value, path);
    auto configuration = DeploymentConfiguration::fromJson(r.value("configuration"), r.pathOf("configuration"));
    auto target = BackendUpdateTarget::fromJson(r.value("target"), r.pathOf("target"));
    BackendUpdateRecord record{std::move(configuration),
                               std::move(target),
                               r.string("id"),
                               std::nullopt,
                               std::nullopt,
                               {},
                               std::nullopt,
                               0,
                               {},
                               std::nullopt};
    if (const auto grant = r.optionalObject("grant")) record.grant = NativeGrant::fromJson(grant->raw(), grant->path());
    if (const auto scope = r.optionalObject("scope"))
        record.scope = BackendUpdateScope::fromJson(scope->raw(), scope->path());
    record.phase = r.string("phase");
    record.remote = r.optionalBoolean("remote");
    record.expiresAt = r.number("expiresAt");
    record.changes = json::readArray<std::string>(r.array("changes"), r.pathOf("changes"), json::readString);
    record.permissions = r.optionalString("permissions");
    return record;
}

bool isUncancellableUpdatePhase(std::string_view phase) {
    static constexpr std::array<std::string_view, 5> phases = {"execute", "verify", "finish", "remote-execute",
                                                               "remote-verify"};
    for (const auto p : phases)
        if (p == phase) return true;
    return false;
}

}  // namespace kelvo
