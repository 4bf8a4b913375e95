// The interface through which the application model reads and drives the VPN server of the
// paired installation. AWSControlClient talks to the installation's control API;
// DemoControlClient serves preview data. Every operation runs on the main thread; the
// asynchronous ones take the caller's cancellation token.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "KelvoCore/ServerSession.h"
#include "KelvoCore/SessionCredentials.h"
#include "KelvoCore/VPNLocation.h"
#include "KelvoMac/api/ConnectionStart.h"
#include "Platform/app/CancellationToken.h"

namespace kelvo {

class ControlClient {
public:
    virtual ~ControlClient() = default;

    // The server session as the backend holds it now.
    virtual QCoro::Task<ServerSession> currentSession(CancellationToken token = {}) = 0;
    // Whether the backend offers live status: unknown until the first opening tells.
    virtual std::optional<bool> liveSupported() const = 0;
    // The next snapshot of the live-status channel, or the session read when there is none.
    virtual QCoro::Task<ServerSession> refreshLiveStatus(CancellationToken token = {}) = 0;
    // Closes the live-status channel and invalidates everything in flight. Never fails.
    virtual void stopLiveUpdates() = 0;
    // Makes sure the live-status channel is open or being opened.
    virtual QCoro::Task<> startLiveUpdates(CancellationToken token = {}) = 0;
    virtual QCoro::Task<std::vector<VPNLocation>> fetchLocations(CancellationToken token = {}) = 0;
    virtual QCoro::Task<ConnectionStart> startSession(std::string startId, std::string region,
                                                      CancellationToken token = {}) = 0;
    virtual QCoro::Task<ServerSession> endSession(std::string sessionId, CancellationToken token = {}) = 0;
    virtual QCoro::Task<ServerSession> deleteServer(std::string sessionId, CancellationToken token = {}) = 0;
    // None while the server cannot hand out credentials yet.
    virtual QCoro::Task<std::optional<SessionCredentials>> fetchSessionCredentials(std::string sessionId,
                                                                                   CancellationToken token = {}) = 0;
    virtual QCoro::Task<ServerSession> switchLocation(std::string sessionId, std::string requestId, std::string region,
                                                      CancellationToken token = {}) = 0;
    virtual QCoro::Task<std::optional<SessionCredentials>> fetchSwitchCredentials(std::string switchId,
                                                                                  CancellationToken token = {}) = 0;
    virtual QCoro::Task<ServerSession> commitSwitch(std::string switchId, CancellationToken token = {}) = 0;
    virtual QCoro::Task<ServerSession> cancelSwitch(std::string switchId, CancellationToken token = {}) = 0;
};

}  // namespace kelvo
