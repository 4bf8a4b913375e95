// An HTTP CONNECT proxy on 127.0.0.1 that sends each host name to the local fake serving it.
// The application reaches real-looking https hosts through it (http_proxy / https_proxy), so
// nothing in production code rewrites hosts. Only CONNECT is served; a host without a route
// is refused with 502, as a proxy that cannot resolve it would.
#pragma once

#include <QHash>
#include <QObject>
#include <QStringList>

class QTcpServer;
class QTcpSocket;

namespace kelvo::fakes {

class ConnectProxy : public QObject {
    Q_OBJECT
public:
    explicit ConnectProxy(QObject* parent = nullptr);
    ~ConnectProxy() override;

    bool listen();  // 127.0.0.1, a free port
    quint16 port() const;
    // "http://127.0.0.1:<port>", the value for http_proxy and https_proxy.
    QString url() const;

    // Routes a host name (any case; the CONNECT port is ignored) to 127.0.0.1:port.
    void route(const QString& host, quint16 port);
    void removeRoute(const QString& host);

    // Every CONNECT target as requested ("host:port"), in order, routed or not.
    const QStringList& tunnels() const { return tunnels_; }
    // Tunnels whose host had no route.
    const QStringList& refused() const { return refused_; }
    // Closes every tunnel now open (the listener stays).
    void closeTunnels();

Q_SIGNALS:
    void tunnelOpened(const QString& target);

private:
    void accept();
    void readRequest(QTcpSocket* client);

    QTcpServer* server_;
    QHash<QString, quint16> routes_;
    QStringList tunnels_;
    QStringList refused_;
};

}  // namespace kelvo::fakes
