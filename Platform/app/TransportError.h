// Transport failures of the HTTP and WebSocket layers: PlatformError values of the Transport
// domain carrying the platform's codes (kelvo::transport), mapped from Qt's network errors.
#pragma once

#include <QAbstractSocket>
#include <QList>
#include <QNetworkReply>
#include <QSslError>

#include "Platform/core/Errors.h"

namespace kelvo {

// One short sentence per transport code.
std::string transportDescription(long code);
PlatformError transportError(long code);

// The code of a failed reply. `sslErrors` are the TLS errors the reply reported: a certificate
// the system does not trust is told apart from any other TLS failure.
long transportCode(QNetworkReply::NetworkError error, const QList<QSslError>& sslErrors = {});
long transportCode(QAbstractSocket::SocketError error);

}  // namespace kelvo
