#include "Platform/app/TransportError.h"

namespace kelvo {

std::string transportDescription(long code) {
    switch (code) {
        case transport::cancelled: return "The request was cancelled.";
        case transport::timedOut: return "The request timed out.";
        case transport::cannotFindHost: return "A server with the specified host name could not be found.";
        case transport::cannotConnectToHost: return "Could not connect to the server.";
        case transport::networkConnectionLost: return "The network connection was lost.";
        case transport::notConnectedToInternet: return "The Internet connection appears to be offline.";
        case transport::badServerResponse: return "The server returned a bad response.";
        case transport::cannotParseResponse: return "The server’s response could not be read.";
        case transport::secureConnectionFailed: return "A secure connection to the server could not be made.";
        case transport::serverCertificateUntrusted: return "The server’s certificate is not trusted.";
        default: return "The network request failed.";
    }
}

PlatformError transportError(long code) {
    return PlatformError(PlatformError::Domain::Transport, code, transportDescription(code));
}

namespace {
bool isTrustError(QSslError::SslError error) {
    switch (error) {
        case QSslError::UnableToGetIssuerCertificate:
        case QSslError::UnableToDecryptCertificateSignature:
        case QSslError::UnableToDecodeIssuerPublicKey:
        case QSslError::CertificateSignatureFailed:
        case QSslError::CertificateNotYetValid:
        case QSslError::CertificateExpired:
        case QSslError::InvalidNotBeforeField:
        case QSslError::InvalidNotAfterField:
        case QSslError::SelfSignedCertificate:
        case QSslError::SelfSignedCertificateInChain:
        case QSslError::UnableToGetLocalIssuerCertificate:
        case QSslError::UnableToVerifyFirstCertificate:
        case QSslError::CertificateRevoked:
        case QSslError::InvalidCaCertificate:
        case QSslError::PathLengthExceeded:
        case QSslError::InvalidPurpose:
        case QSslError::CertificateUntrusted:
        case QSslError::CertificateRejected:
        case QSslError::SubjectIssuerMismatch:
        case QSslError::AuthorityIssuerSerialNumberMismatch:
        case QSslError::NoPeerCertificate:
        case QSslError::HostNameMismatch:
        case QSslError::CertificateBlacklisted: return true;
        default: return false;
    }
}
}  // namespace

long transportCode(QNetworkReply::NetworkError error, const QList<QSslError>& sslErrors) {
    using E = QNetworkReply::NetworkError;
    switch (error) {
        case E::ConnectionRefusedError:
        case E::ProxyConnectionRefusedError:
        case E::ProxyAuthenticationRequiredError:
        case E::UnknownProxyError: return transport::cannotConnectToHost;
        case E::RemoteHostClosedError:
        case E::ProxyConnectionClosedError:
        case E::ContentReSendError:  // dropped before the reply; never sent twice
        case E::UnknownNetworkError: return transport::networkConnectionLost;
        case E::HostNotFoundError:
        case E::ProxyNotFoundError: return transport::cannotFindHost;
        case E::TimeoutError:
        case E::ProxyTimeoutError: return transport::timedOut;
        case E::OperationCanceledError: return transport::cancelled;
        case E::SslHandshakeFailedError:
            for (const auto& e : sslErrors)
                if (isTrustError(e.error())) return transport::serverCertificateUntrusted;
            return transport::secureConnectionFailed;
        case E::TemporaryNetworkFailureError:
        case E::NetworkSessionFailedError:
        case E::BackgroundRequestNotAllowedError: return transport::notConnectedToInternet;
        case E::ProtocolFailure:
        case E::ProtocolUnknownError:
        case E::ProtocolInvalidOperationError:
        case E::TooManyRedirectsError:
        case E::InsecureRedirectError: return transport::badServerResponse;
        default: return transport::badServerResponse;
    }
}

long transportCode(QAbstractSocket::SocketError error) {
    using E = QAbstractSocket::SocketError;
    switch (error) {
        case E::ConnectionRefusedError:
        case E::ProxyConnectionRefusedError:
        case E::ProxyAuthenticationRequiredError:
        case E::ProxyProtocolError: return transport::cannotConnectToHost;
        case E::NetworkError: return transport::notConnectedToInternet;
        case E::RemoteHostClosedError:
        case E::ProxyConnectionClosedError: return transport::networkConnectionLost;
        case E::HostNotFoundError:
        case E::ProxyNotFoundError: return transport::cannotFindHost;
        case E::SocketTimeoutError:
        case E::ProxyConnectionTimeoutError: return transport::timedOut;
        case E::SslHandshakeFailedError:
        case E::SslInternalError:
        case E::SslInvalidUserDataError: return transport::secureConnectionFailed;
        case E::OperationError: return transport::cancelled;
        default: return transport::networkConnectionLost;
    }
}

}  // namespace kelvo
