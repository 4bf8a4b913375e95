// The process's one QNetworkAccessManager and its proxy settings.
#pragma once

class QNetworkAccessManager;

namespace kelvo::NetworkAccess {

// Turns on the system's proxy configuration for every connection of the process (HTTP and
// WebSocket): http_proxy, https_proxy and no_proxy, through libproxy also the desktop's
// settings. Idempotent.
void useSystemProxy();

// The shared manager of the main thread, made on first use: system proxies, no cookie storage,
// no redirects followed, Qt's own transfer time-out off.
QNetworkAccessManager& shared();

}  // namespace kelvo::NetworkAccess
