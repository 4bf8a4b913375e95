// The control client of preview mode: one simulated server whose state changes after fixed
// delays, a staged location switch whose target becomes ready after a fixed delay, and
// placeholder credentials. It never touches the network and never waits: deadlines are wall
// times compared with the clock at the next call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/ServerSession.h"
#include "KelvoCore/VPNLocation.h"
#include "KelvoMac/api/ControlClient.h"
#include "Platform/core/Clock.h"

namespace kelvo {

class DemoControlClient final : public ControlClient {
public:
    // Status reads fail for `statusFailureFor` seconds after creation.
    DemoControlClient(std::vector<VPNLocation> previewLocations, double statusFailureFor,
                      const Clock& clock = Clock::system());

    QCoro::Task<ServerSession> currentSession(CancellationToken token = {}) override;
    std::optional<bool> liveSupported() const override { return false; }
    QCoro::Task<ServerSession> refreshLiveStatus(CancellationToken token = {}) override;
    void stopLiveUpdates() override {}
    QCoro::Task<> startLiveUpdates(CancellationToken token = {}) override;
    QCoro::Task<std::vector<VPNLocation>> fetchLocations(CancellationToken token = {}) override;
    QCoro::Task<ConnectionStart> startSession(std::string startId, std::string region,
                                              CancellationToken token = {}) override;
    QCoro::Task<ServerSession> endSession(std::string sessionId, CancellationToken token = {}) override;
    QCoro::Task<ServerSession> deleteServer(std::string sessionId, CancellationToken token = {}) override;
    QCoro::Task<std::optional<SessionCredentials>> fetchSessionCredentials(std::string sessionId,
                                                                           CancellationToken token = {}) override;
    QCoro::Task<ServerSession> switchLocation(std::string sessionId, std::string requestId, std::string region,
                                              CancellationToken token = {}) override;
    QCoro::Task<std::optional<SessionCredentials>> fetchSwitchCredentials(std::string switchId,
                                                                          CancellationToken token = {}) override;
    QCoro::Task<ServerSession> commitSwitch(std::string switchId, CancellationToken token = {}) override;
    QCoro::Task<ServerSession> cancelSwitch(std::string switchId, CancellationToken token = {}) override;

private:
    ServerSession snapshot();
    ServerSession switchView(const LocationSwitch& reported) const;
    SessionCredentials placeholderCredentials(const ServerSession& session) const;

    ServerSession session_;
    std::optional<LocationSwitch> staged_;
    double switchReadyAt_;
    std::optional<double> transition_;
    double credentialsReadyAt_;
    std::string credentialID_;
    double statusFailureUntil_;
    std::vector<VPNLocation> previewLocations_;
    const Clock* clock_;
};

}  // namespace kelvo
