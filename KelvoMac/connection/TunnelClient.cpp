#include "KelvoMac/connection/TunnelClient.h"

namespace kelvo {

TunnelClient::TunnelClient(bool preview, ConnectionDiagnostics* diagnostics) : preview_(preview) {
    if (!preview_)
        (diagnostics ? *diagnostics : ConnectionDiagnostics::shared()).record("app_tunnel_client_initialized");
}

QCoro::Task<> TunnelClient::refreshStatus(CancellationToken) {
    co_return;
}

}  // namespace kelvo
