// The application's side of the tunnel service: starts, stops and follows the packet tunnel.
// This first form only knows that nothing runs; the connection flow fills it in.
#pragma once

#include <qcoro/qcorotask.h>

#include "KelvoCore/ConnectionDiagnostics.h"
#include "KelvoMac/connection/TunnelControlling.h"
#include "Platform/app/CancellationToken.h"

namespace kelvo {

class TunnelClient : public TunnelControlling {
public:
    // A new controller with no start or stop in progress. Outside preview it records
    // "app_tunnel_client_initialized" (to `diagnostics`, or the process's recorder).
    explicit TunnelClient(bool preview, ConnectionDiagnostics* diagnostics = nullptr);

    TunnelState state() const override { return state_; }
    bool isPreview() const { return preview_; }

    // Reloads the tunnel's status from the service.
    QCoro::Task<> refreshStatus(CancellationToken token = {});

private:
    bool preview_;
    TunnelState state_ = TunnelState::disconnected;
};

}  // namespace kelvo
