// What the application model needs of its tunnel controller: the tunnel's state, read by the
// model's texts and guards. TunnelClient is the one implementation; every other operation is
// reached on the TunnelClient itself.
#pragma once

#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "KelvoCore/SessionCredentials.h"
#include "KelvoCore/TunnelState.h"
#include "Platform/app/CancellationToken.h"

namespace kelvo {

class TunnelControlling {
public:
    virtual ~TunnelControlling() = default;

    virtual TunnelState state() const = 0;
    virtual std::optional<std::string> activeSessionID() const = 0;
    // A start or a confirmed stop is running.
    virtual bool isBusy() const = 0;

    virtual QCoro::Task<> prepare(CancellationToken token = {}) = 0;
    virtual QCoro::Task<> refreshStatus(CancellationToken token = {}) = 0;
    virtual QCoro::Task<> connect(std::string address, std::optional<std::string> sessionId, std::string locationName,
                                  CancellationToken token = {}) = 0;
    virtual QCoro::Task<> renew(SessionCredentials credentials, std::string locationName,
                                CancellationToken token = {}) = 0;

    virtual void stopTunnel() = 0;

    virtual QCoro::Task<> disconnect(CancellationToken token = {}) = 0;
    virtual QCoro::Task<> waitUntilDisconnected(CancellationToken token = {}) = 0;
};

}  // namespace kelvo
