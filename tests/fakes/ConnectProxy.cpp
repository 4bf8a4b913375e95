/*
 * A local HTTP CONNECT proxy that forwards only the hosts registered with route(), each to a
 * loopback port. accept adopts every client, readRequest waits for the full request head and
 * parses the CONNECT line, then opens an upstream socket and splices the two once it connects.
 * tunnels_ records every target asked for and refused_ those without a route. Every socket is a
 * child of the proxy, which is how closeTunnels finds them.
 */
#include "tests/fakes/ConnectProxy.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace kelvo::fakes {

namespace {
// A client that has sent this many bytes without a blank line is refused with 431 instead of being
// buffered further.
constexpr qint64 kMaxHead = 16 * 1024;

void refuse(QTcpSocket* client, const QByteArray& status) {
    client->write("HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    client->disconnectFromHost();
}

// Joins two sockets both ways; either side closing closes the other.
void splice(QTcpSocket* a, QTcpSocket* b) {
    // Each lambda's context object is the other socket, so the forwarding connection disappears
    // when that socket is destroyed.
    QObject::connect(a, &QIODevice::readyRead, b, [a, b] { b->write(a->readAll()); });
    QObject::connect(b, &QIODevice::readyRead, a, [a, b] { a->write(b->readAll()); });
    QObject::connect(a, &QAbstractSocket::disconnected, b, [b] { b->disconnectFromHost(); });
    QObject::connect(b, &QAbstractSocket::disconnected, a, [a] { a->disconnectFromHost(); });
    QObject::connect(a, &QAbstractSocket::errorOccurred, b, [b] { b->disconnectFromHost(); });
    QObject::connect(b, &QAbstractSocket::errorOccurred, a, [a] { a->disconnectFromHost(); });
}
}  // namespace

ConnectProxy::ConnectProxy(QObject* parent) : QObject(parent), server_(new QTcpServer(this)) {
    connect(server_, &QTcpServer::newConnection, this, &ConnectProxy::accept);
}

ConnectProxy::~ConnectProxy() = default;

bool ConnectProxy::listen() {
    // Port 0 lets the system choose; port() and url() are meaningful only after this returns true.
    return server_->listen(QHostAddress::LocalHost, 0);
}

quint16 ConnectProxy::port() const {
    return server_->serverPort();
}

QString ConnectProxy::url() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void ConnectProxy::route(const QString& host, quint16 port) {
    // Keys are lowercased here and at lookup, so matching ignores case; routing a host again
    // replaces its port.
    routes_.insert(host.toLower(), port);
}

void ConnectProxy::removeRoute(const QString& host) {
    routes_.remove(host.toLower());
}

void ConnectProxy::closeTunnels() {
    for (auto* socket : findChildren<QTcpSocket*>()) socket->abort();
}

void ConnectProxy::accept() {
    while (auto* client = server_->nextPendingConnection()) {
        client->setParent(this);
        // A client that drops at any stage frees itself.
        connect(client, &QAbstractSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QIODevice::readyRead, this, [this, client] { readRequest(client); });
    }
}

void ConnectProxy::readRequest(QTcpSocket* client) {
    // peek leaves the bytes in the socket, so each readyRead looks at the whole head received so
    // far.
    const auto head = client->peek(kMaxHead);
    const auto end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        if (client->bytesAvailable() >= kMaxHead) refuse(client, "431 Request Header Fields Too Large");
        return;
    }
    // From here on the client's bytes belong to the tunnel.
    disconnect(client, &QIODevice::readyRead, this, nullptr);
    // Only the head is consumed; bytes sent after it stay buffered and are forwarded once the
    // tunnel is up.
    client->read(end + 4);
    auto requestLine = head.left(head.indexOf("\r\n"));
    const auto parts = requestLine.split(' ');
    if (parts.size() != 3 || parts[0] != "CONNECT") {
        refuse(client, "405 Method Not Allowed");
        return;
    }
    // Every target is recorded, even one refused below; "host.test:443" yields host "host.test"
    // and "[::1]:443" yields "::1".
    const auto target = QString::fromLatin1(parts[1]);
    tunnels_.append(target);
    auto host = target;
    if (host.startsWith('[')) {
        host = host.mid(1, host.indexOf(']') - 1);
    } else if (const auto colon = host.lastIndexOf(':'); colon >= 0) {
        host = host.left(colon);
    }
    const auto route = routes_.constFind(host.toLower());
    if (route == routes_.constEnd()) {
        refused_.append(target);
        refuse(client, "502 Bad Gateway");
        return;
    }
    // The upstream always goes to loopback at the routed port, whatever host the client named.
    auto* upstream = new QTcpSocket(this);
    connect(upstream, &QAbstractSocket::disconnected, upstream, &QObject::deleteLater);
    // The client may disconnect and delete itself before the upstream connects; the QPointer then
    // reads null.
    QPointer<QTcpSocket> guard(client);
    connect(upstream, &QAbstractSocket::connected, this, [this, guard, upstream, target] {
        auto* peer = guard.data();
        if (peer == nullptr) {
            upstream->abort();
            return;
        }
        // Marks the splice as owning the sockets, so the error handler leaves the client alone
        // from here on.
        upstream->setProperty("established", true);
        peer->write("HTTP/1.1 200 Connection Established\r\n\r\n");
        splice(peer, upstream);
        // Bytes the client sent before the reply (an eager TLS hello) go through now.
        if (peer->bytesAvailable() > 0) upstream->write(peer->readAll());
        Q_EMIT tunnelOpened(target);
    });
    connect(upstream, &QAbstractSocket::errorOccurred, this, [guard, upstream] {
        if (upstream->property("established").toBool()) return;  // the splice closes the client
        if (guard) refuse(guard, "502 Bad Gateway");
        // Before the connection is established no disconnected signal cleans this socket up, so it
        // is deleted here.
        upstream->deleteLater();
    });
    upstream->connectToHost(QHostAddress::LocalHost, *route);
}

}  // namespace kelvo::fakes
