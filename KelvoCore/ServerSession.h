// The backend's snapshot of the VPN server session, and the staged location switch inside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "KelvoCore/BackendManifest.h"
#include "KelvoCore/ServerState.h"

namespace kelvo {

struct ServerSession;

// The server a location switch moves the connection to.
struct SwitchTarget {
    std::string sessionId;
    std::string region;
    ServerState serverState = ServerState::stopped;
    std::string desired;
    double expiresAt = 0;
    std::optional<std::string> publicIp;
    std::optional<std::string> instanceId;

    SwitchTarget(std::string sessionId, std::string region, ServerState serverState, std::string desired,
                 double expiresAt, std::optional<std::string> publicIp = std::nullopt,
                 std::optional<std::string> instanceId = std::nullopt);

    // The session the application adopts when it moves to this server: joined, one active device.
    ServerSession session() const;

    static SwitchTarget fromJson(const nlohmann::ordered_json& value, const std::string& path = {});
    nlohmann::ordered_json toJson() const;

    // Field by field; a NaN time stamp equals nothing.
    friend bool operator==(const SwitchTarget&, const SwitchTarget&) = default;
};

// A staged move of the running connection to a server in another region.
struct LocationSwitch {
    std::string id;
    std::string sourceSessionId;
    std::string phase;  // "preparing", "ready", "failed", "cancelling", ...
    bool currentDevice = false;
    std::optional<std::string> errorMessage;
    SwitchTarget target;

    LocationSwitch(std::string id, std::string sourceSessionId, std::string phase, bool currentDevice,
                   std::optional<std::string> errorMessage, SwitchTarget target);

    static LocationSwitch fromJson(const nlohmann::ordered_json& value, const std::string& path = {});
    nlohmann::ordered_json toJson() const;

    friend bool operator==(const LocationSwitch&, const LocationSwitch&) = default;
};

// Time stamps are seconds since 1970. The first five fields are the ones a snapshot may be amended
// with after it is made (the constructor leaves them absent); the other seventeen are fixed by the
// constructor or by decoding.
struct ServerSession {
    std::optional<double> instanceRunningAt;
    std::optional<double> serverReadyAt;
    std::optional<BackendManifest> backend;
    std::optional<bool> keepRunning;
    std::optional<std::int64_t> shutdownHours;

    std::optional<std::int64_t> revision;
    std::optional<std::string> sessionId;
    ServerState serverState = ServerState::stopped;
    std::string desired;  // "on" or "off"
    std::string region;
    std::optional<double> requestedAt;
    std::optional<double> expiresAt;
    std::optional<std::string> publicIp;
    std::optional<std::string> stopReason;
    std::optional<std::string> errorMessage;
    std::optional<std::string> instanceId;
    std::optional<bool> deleteRequested;
    std::optional<bool> joined;
    std::optional<std::int64_t> activeDevices;
    std::optional<LocationSwitch> locationSwitch;
    std::optional<bool> switchCleanupPending;
    std::optional<std::string> lastSwitchId;

    // The seventeen fixed fields; note that revision comes after stopReason here.
    ServerSession(std::optional<std::string> sessionId, ServerState serverState, std::string desired,
                  std::string region, std::optional<double> requestedAt = std::nullopt,
                  std::optional<double> expiresAt = std::nullopt, std::optional<std::string> publicIp = std::nullopt,
                  std::optional<std::string> stopReason = std::nullopt,
                  std::optional<std::int64_t> revision = std::nullopt,
                  std::optional<std::string> errorMessage = std::nullopt,
                  std::optional<std::string> instanceId = std::nullopt,
                  std::optional<bool> deleteRequested = std::nullopt, std::optional<bool> joined = std::nullopt,
                  std::optional<std::int64_t> activeDevices = std::nullopt,
                  std::optional<LocationSwitch> locationSwitch = std::nullopt,
                  std::optional<bool> switchCleanupPending = std::nullopt,
                  std::optional<std::string> lastSwitchId = std::nullopt);

    // The idle snapshot that stands for "no server": stopped, desired "off", region "us-west-2".
    static const ServerSession& off();

    // Throws json::JsonError for a missing or mistyped required field or an unknown state word;
    // nothing is partly decoded.
    static ServerSession fromJson(const nlohmann::ordered_json& value, const std::string& path = {});
    static ServerSession decode(std::string_view text);
    nlohmann::ordered_json toJson() const;
    std::string encode() const;

    // Every field in declaration order; a NaN time stamp equals nothing.
    friend bool operator==(const ServerSession&, const ServerSession&) = default;
};

}  // namespace kelvo
