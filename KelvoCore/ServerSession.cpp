#include "KelvoCore/ServerSession.h"

#include <nlohmann/json.hpp>

#include "KelvoCore/RecordCoding.h"
#include "Platform/core/Json.h"

namespace kelvo {

SwitchTarget::SwitchTarget(std::string sessionId_, std::string region_, ServerState serverState_, std::string desired_,
                           double expiresAt_, std::optional<std::string> publicIp_,
                           std::optional<std::string> instanceId_)
    : sessionId(std::move(sessionId_)),
      region(std::move(region_)),
      serverState(serverState_),
      desired(std::move(desired_)),
      expiresAt(expiresAt_),
      publicIp(std::move(publicIp_)),
      instanceId(std::move(instanceId_)) {}

ServerSession SwitchTarget::session() const {
    ServerSession s(sessionId, serverState, desired, region);
    s.expiresAt = expiresAt;
    s.publicIp = publicIp;
    s.instanceId = instanceId;
    s.joined = true;
    s.activeDevices = 1;
    return s;
}

SwitchTarget SwitchTarget::fromJson(const nlohmann::ordered_json& value, const std::string& path) {
    const json::ObjectReader r(value, path);
    return SwitchTarget(r.string("sessionId"), r.string("region"),
                        readServerState(r.value("serverState"), r.pathOf("serverState")), r.string("desired"),
                        r.number("expiresAt"), r.optionalString("publicIp"), r.optionalString("instanceId"));
}

nlohmann::ordered_json SwitchTarget::toJson() const {
    coding::RecordWriter w;
    w.set("sessionId", sessionId)
        .set("region", region)
        .set("serverState", rawValue(serverState))
        .set("desired", desired)
        .set("expiresAt", expiresAt)
        .set("publicIp", publicIp)
        .set("instanceId", instanceId);
    return w.take();
}

LocationSwitch::LocationSwitch(std::string id_, std::string sourceSessionId_, std::string phase_, bool currentDevice_,
                               std::optional<std::string> errorMessage_, SwitchTarget target_)
    : id(std::move(id_)),
      sourceSessionId(std::move(sourceSessionId_)),
      phase(std::move(phase_)),
      currentDevice(currentDevice_),
      errorMessage(std::move(errorMessage_)),
      target(std::move(target_)) {}

LocationSwitch LocationSwitch::fromJson(const nlohmann::ordered_json& value, const std::string& path) {
    const json::ObjectReader r(value, path);
    auto id = r.string("id");
    auto source = r.string("sourceSessionId");
    auto phase = r.string("phase");
    const bool current = r.boolean("currentDevice");
    auto error = r.optionalString("errorMessage");
    const auto target = r.object("target");
    return LocationSwitch(std::move(id), std::move(source), std::move(phase), current, std::move(error),
                          SwitchTarget::fromJson(target.raw(), target.path()));
}

nlohmann::ordered_json LocationSwitch::toJson() const {
    coding::RecordWriter w;
    w.set("id", id)
        .set("sourceSessionId", sourceSessionId)
        .set("phase", phase)
        .set("currentDevice", currentDevice)
        .set("errorMessage", errorMessage)
        .setJson("target", target.toJson());
    return w.take();
}

ServerSession::ServerSession(std::optional<std::string> sessionId_, ServerState serverState_, std::string desired_,
                             std::string region_, std::optional<double> requestedAt_, std::optional<double> expiresAt_,
                             std::optional<std::string> publicIp_, std::optional<std::string> stopReason_,
                             std::optional<std::int64_t> revision_, std::optional<std::string> errorMessage_,
                             std::optional<std::string> instanceId_, std::optional<bool> deleteRequested_,
                             std::optional<bool> joined_, std::optional<std::int64_t> activeDevices_,
                             std::optional<LocationSwitch> locationSwitch_, std::optional<bool> switchCleanupPending_,
                             std::optional<std::string> lastSwitchId_)
    : revision(revision_),
      sessionId(std::move(sessionId_)),
      serverState(serverState_),
      desired(std::move(desired_)),
      region(std::move(region_)),
      requestedAt(requestedAt_),
      expiresAt(expiresAt_),
      publicIp(std::move(publicIp_)),
      stopReason(std::move(stopReason_)),
      errorMessage(std::move(errorMessage_)),
      instanceId(std::move(instanceId_)),
      deleteRequested(deleteRequested_),
      joined(joined_),
      activeDevices(activeDevices_),
      locationSwitch(std::move(locationSwitch_)),
      switchCleanupPending(switchCleanupPending_),
      lastSwitchId(std::move(lastSwitchId_)) {}

const ServerSession& ServerSession::off() {
    static const ServerSession idle(std::nullopt, ServerState::stopped, "off", "us-west-2");
    return idle;
}

ServerSession ServerSession::fromJson(const nlohmann::ordered_json& value, const std::string& path) {
    const json::ObjectReader r(value, path);
    std::optional<LocationSwitch> locationSwitch;
    if (auto s = r.optionalObject("locationSwitch")) locationSwitch = LocationSwitch::fromJson(s->raw(), s->path());
    ServerSession session(
        r.optionalString("sessionId"), readServerState(r.value("serverState"), r.pathOf("serverState")),
        r.string("desired"), r.string("region"), r.optionalNumber("requestedAt"), r.optionalNumber("expiresAt"),
        r.optionalString("publicIp"), r.optionalString("stopReason"), r.optionalInteger("revision"),
        r.optionalString("errorMessage"), r.optionalString("instanceId"), r.optionalBoolean("deleteRequested"),
        r.optionalBoolean("joined"), r.optionalInteger("activeDevices"), std::move(locationSwitch),
        r.optionalBoolean("switchCleanupPending"), r.optionalString("lastSwitchId"));
    session.instanceRunningAt = r.optionalNumber("instanceRunningAt");
    session.serverReadyAt = r.optionalNumber("serverReadyAt");
    if (auto b = r.optionalObject("backend")) session.backend = BackendManifest::fromJson(b->raw(), b->path());
    session.keepRunning = r.optionalBoolean("keepRunning");
    session.shutdownHours = r.optionalInteger("shutdownHours");
    return session;
}

ServerSession ServerSession::decode(std::string_view text) {
    return fromJson(json::parse(text));
}

nlohmann::ordered_json ServerSession::toJson() const {
    coding::RecordWriter w;
    w.set("instanceRunningAt", instanceRunningAt).set("serverReadyAt", serverReadyAt);
    if (backend) w.setJson("backend", backend->toJson());
    w.set("keepRunning", keepRunning)
        .set("shutdownHours", shutdownHours)
        .set("revision", revision)
        .set("sessionId", sessionId)
        .set("serverState", rawValue(serverState))
        .set("desired", desired)
        .set("region", region)
        .set("requestedAt", requestedAt)
        .set("expiresAt", expiresAt)
        .set("publicIp", publicIp)
        .set("stopReason", stopReason)
        .set("errorMessage", errorMessage)
        .set("instanceId", instanceId)
        .set("deleteRequested", deleteRequested)
        .set("joined", joined)
        .set("activeDevices", activeDevices);
    if (locationSwitch) w.setJson("locationSwitch", locationSwitch->toJson());
    w.set("switchCleanupPending", switchCleanupPending).set("lastSwitchId", lastSwitchId);
    return w.take();
}

std::string ServerSession::encode() const {
    return json::write(toJson());
}

}  // namespace kelvo
