#include "tests/Platform/app/LocalHttpServer.h"

#include <QHostAddress>
#include <cctype>

namespace kelvo::test {

// Compares names letter by letter, ignoring ASCII case, and returns the first match. A missing
// header yields an empty string, not an error.
std::string ReceivedRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (n.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < n.size(); ++i)
            same = same &&
                   std::tolower(static_cast<unsigned char>(n[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return v;
    }
    return {};
}

LocalHttpServer::LocalHttpServer(Handler handler) : handler_(std::move(handler)) {
    connect(&server_, &QTcpServer::newConnection, this, &LocalHttpServer::accept);
    // Port 0 lets the system choose a free port, which url later reads through port().
    server_.listen(QHostAddress::LocalHost, 0);
}

LocalHttpServer::~LocalHttpServer() {
    for (auto& [socket, buffer] : buffers_)
        if (socket) socket->abort();
}

std::string LocalHttpServer::url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port()) + pathAndQuery;
}

void LocalHttpServer::reply(QTcpSocket* socket, int status, const QByteArray& body,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
    // The reason phrase is always the word Status, since clients go by the number.
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\n";
    for (const auto& [n, v] : headers) head += QByteArray::fromStdString(n + ": " + v + "\r\n");
    // Content-Length is always added from the body size, after the caller's headers, so the client
    // knows where the body ends.
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    socket->write(head + body);
}

void LocalHttpServer::accept() {
    // Takes every pending connection, because one signal can stand for several.
    while (auto* socket = server_.nextPendingConnection()) {
        ++connectionsOpened;
        buffers_.emplace_back(socket, QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            ++connectionsClosed;
            socket->deleteLater();
        });
    }
}

void LocalHttpServer::readFrom(QTcpSocket* socket) {
    // Finds this socket's own buffer, so bytes from different connections never mix.
    for (auto& [s, buffer] : buffers_) {
        if (s != socket) continue;
        buffer += socket->readAll();
        // Loops because a single read may hold more than one request, or only part of one.
        for (;;) {
            auto end = buffer.indexOf("\r\n\r\n");
            if (end < 0) return;
            auto lines = buffer.left(end).split('\n');
            ReceivedRequest request;
            // The request line is split on spaces, for example "GET /a HTTP/1.1" gives method GET
            // and target /a.
            auto requestLine = lines.front().trimmed().split(' ');
            request.method = requestLine.value(0).toStdString();
            request.target = requestLine.value(1).toStdString();
            qsizetype length = 0;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                auto line = lines[i].trimmed();
                auto colon = line.indexOf(':');
                if (colon < 0) continue;
                auto name = line.left(colon).trimmed().toStdString();
                auto value = line.mid(colon + 1).trimmed().toStdString();
                // Only Content-Length sets the body size; without it the body is empty.
                if (QByteArray::fromStdString(name).toLower() == "content-length") length = std::stoll(value);
                request.headers.emplace_back(name, value);
            }
            // Example: with the head ending at 50 and a Content-Length of 10, the request needs 64
            // bytes. With fewer, the method returns and waits for the next read.
            if (buffer.size() < end + 4 + length) return;
            request.body = buffer.mid(end + 4, length);
            buffer.remove(0, end + 4 + length);
            request.socket = socket;
            requests.push_back(request);
            // The handler gets the stored request, so it sees the same socket, target and body the
            // test later checks.
            if (handler_) handler_(requests.back());
        }
    }
}

}  // namespace kelvo::test
