#include "tests/fakes/HttpsServer.h"

#include <QHostAddress>
#include <QSslServer>
#include <QSslSocket>

#include "Platform/core/Clock.h"

namespace kelvo::fakes {

namespace {

constexpr qint64 kMaxHead = 64 * 1024;
constexpr qint64 kMaxBody = 4 * 1024 * 1024;

struct ParsedHead {
    RecordedRequest request;
    qint64 bodyLength = 0;
    bool chunked = false;
    bool closeAfter = false;
    bool upgrade = false;
    bool valid = false;
};

ParsedHead parseHead(const QByteArray& head) {
    ParsedHead out;
    const auto lines = head.split('\n');
    if (lines.isEmpty()) return out;
    auto requestLine = lines.first();
    if (requestLine.endsWith('\r')) requestLine.chop(1);
    const auto parts = requestLine.split(' ');
    if (parts.size() != 3 || !parts[2].startsWith("HTTP/1.")) return out;
    auto& request = out.request;
    request.method = parts[0];
    request.target = parts[1];
    const auto mark = request.target.indexOf('?');
    if (mark < 0) {
        request.path = request.target;
    } else {
        request.path = request.target.left(mark);
        request.query = request.target.mid(mark + 1);
    }
    bool http10 = parts[2] == "HTTP/1.0";
    out.closeAfter = http10;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        auto line = lines[i];
        if (line.endsWith('\r')) line.chop(1);
        if (line.isEmpty()) continue;
        const auto colon = line.indexOf(':');
        if (colon <= 0) return out;
        const auto name = line.left(colon);
        const auto value = line.mid(colon + 1).trimmed();
        request.headers.append({name, value});
        const auto lower = name.toLower();
        if (lower == "content-length") {
            bool ok = false;
            out.bodyLength = value.toLongLong(&ok);
            if (!ok || out.bodyLength < 0) return out;
        } else if (lower == "transfer-encoding") {
            out.chunked = value.toLower().contains("chunked");
        } else if (lower == "connection") {
            const auto v = value.toLower();
            if (v.contains("close")) out.closeAfter = true;
            if (v.contains("keep-alive")) out.closeAfter = false;
            if (v.contains("upgrade")) out.upgrade = true;
        } else if (lower == "host") {
            auto host = QString::fromLatin1(value).toLower();
            if (host.startsWith('[')) {
                host = host.mid(1, host.indexOf(']') - 1);
            } else if (const auto c = host.lastIndexOf(':'); c >= 0) {
                host = host.left(c);
            }
            request.host = host;
        }
    }
    if (out.upgrade) {
        const auto upgradeTo = request.header("Upgrade");
        out.upgrade = upgradeTo && upgradeTo->toLower() == "websocket";
    }
    out.valid = true;
    return out;
}

QByteArray writeReply(int status, const HeaderList& headers, const QByteArray& body, bool closeAfter) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + HttpsServer::reasonPhrase(status) + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    if (closeAfter) out += "Connection: close\r\n";
    out += "\r\n";
    out += body;
    return out;
}

}  // namespace

HttpExchange::HttpExchange(RecordedRequest request, QPointer<HttpsConnection> connection)
    : request_(std::move(request)), connection_(std::move(connection)) {}

void HttpExchange::respond(int status, const HeaderList& headers, const QByteArray& body) {
    if (answered_) return;
    answered_ = true;
    if (connection_) connection_->respond(status, headers, body);
}

void HttpExchange::drop() {
    if (answered_) return;
    answered_ = true;
    if (connection_) connection_->drop();
}

void HttpExchange::writeRaw(const QByteArray& bytes) {
    answered_ = true;
    if (connection_) connection_->writeRaw(bytes);
}

bool HttpExchange::connectionOpen() const {
    return !connection_.isNull() && connection_->isOpen();
}

void HttpExchange::endRaw() {
    answered_ = true;
    if (connection_) connection_->endRaw();
}

HttpsServer::HttpsServer(const QSslConfiguration& tls, const Clock& clock, QObject* parent)
    : QObject(parent), server_(new QSslServer(this)), clock_(clock) {
    server_->setSslConfiguration(tls);
    connect(server_, &QTcpServer::pendingConnectionAvailable, this, &HttpsServer::accept);
}

HttpsServer::~HttpsServer() = default;

bool HttpsServer::listen() {
    return server_->listen(QHostAddress::LocalHost, 0);
}

quint16 HttpsServer::port() const {
    return server_->serverPort();
}

void HttpsServer::closeConnections() {
    for (const auto& connection : connections_) {
        if (connection) connection->close();
    }
    connections_.clear();
}

void HttpsServer::accept() {
    while (auto* socket = server_->nextPendingConnection()) {
        auto* ssl = qobject_cast<QSslSocket*>(socket);
        if (!ssl) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connections_.removeAll(nullptr);
        connections_.append(new HttpsConnection(ssl, this));
    }
}

QByteArray HttpsServer::reasonPhrase(int status) {
    switch (status) {
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 422: return "Unprocessable Content";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Status";
    }
}

HttpsConnection::HttpsConnection(QSslSocket* socket, HttpsServer* server)
    : QObject(server), socket_(socket), server_(server) {
    socket_->setParent(this);
    connect(socket_, &QIODevice::readyRead, this, &HttpsConnection::readRequests);
    connect(socket_, &QAbstractSocket::disconnected, this, &QObject::deleteLater);
    if (socket_->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &HttpsConnection::readRequests, Qt::QueuedConnection);
}

void HttpsConnection::readRequests() {
    while (!busy_ && socket_ && socket_->state() == QAbstractSocket::ConnectedState) {
        const auto available = socket_->bytesAvailable();
        if (available <= 0) return;
        const auto head = socket_->peek(std::min(available, kMaxHead));
        const auto end = head.indexOf("\r\n\r\n");
        if (end < 0) {
            if (available >= kMaxHead) {
                closeAfter_ = true;
                respond(431, {}, {});
            }
            return;
        }
        auto parsed = parseHead(head.left(end));
        if (!parsed.valid) {
            closeAfter_ = true;
            respond(400, {}, {});
            return;
        }
        parsed.request.receivedAt = server_->clock_.now();
        if (parsed.upgrade && server_->upgradeHandler_) {
            // The upgrade handler reads the handshake itself; this connection lets go of the socket.
            disconnect(socket_, nullptr, this, nullptr);
            auto* socket = socket_;
            socket_ = nullptr;
            socket->setParent(nullptr);
            if (!server_->upgradeHandler_(socket, parsed.request)) {
                socket->abort();
                socket->deleteLater();
            }
            deleteLater();
            return;
        }
        if (parsed.chunked) {
            closeAfter_ = true;
            respond(411, {}, {});
            return;
        }
        if (parsed.bodyLength > kMaxBody) {
            closeAfter_ = true;
            respond(413, {}, {});
            return;
        }
        if (available < end + 4 + parsed.bodyLength) return;  // wait for the rest of the body
        socket_->read(end + 4);
        parsed.request.body = socket_->read(parsed.bodyLength);
        closeAfter_ = parsed.closeAfter;
        busy_ = true;
        auto exchange = std::make_shared<HttpExchange>(std::move(parsed.request), QPointer<HttpsConnection>(this));
        if (server_->handler_) {
            server_->handler_(exchange);
        } else {
            exchange->respond(404, {}, {});
        }
    }
}

void HttpsConnection::respond(int status, const HeaderList& headers, const QByteArray& body) {
    if (!socket_) return;
    socket_->write(writeReply(status, headers, body, closeAfter_));
    busy_ = false;
    if (closeAfter_) {
        socket_->disconnectFromHost();
        return;
    }
    QMetaObject::invokeMethod(this, &HttpsConnection::readRequests, Qt::QueuedConnection);
}

void HttpsConnection::writeRaw(const QByteArray& bytes) {
    // busy_ stays set: the raw reply owns the connection until it closes.
    if (socket_) socket_->write(bytes);
}

void HttpsConnection::endRaw() {
    if (socket_) socket_->disconnectFromHost();
}

bool HttpsConnection::isOpen() const {
    return socket_ && socket_->state() == QAbstractSocket::ConnectedState;
}

void HttpsConnection::drop() {
    if (!socket_) return;
    busy_ = false;
    socket_->abort();
    deleteLater();
}

void HttpsConnection::close() {
    if (!socket_) return;
    socket_->abort();
    deleteLater();
}

}  // namespace kelvo::fakes
