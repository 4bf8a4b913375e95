// A small HTTPS/1.1 server on 127.0.0.1 for the fakes: it parses requests exactly as sent,
// records nothing itself, and hands each request to a handler that answers now or later, or
// drops the connection. Requests of one connection are answered in order, one at a time.
// A WebSocket upgrade can be handed over, socket and all, before its bytes are consumed.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <functional>
#include <memory>

#include "tests/fakes/RecordedRequest.h"

class QSslServer;
class QSslSocket;

namespace kelvo {
class Clock;
}

namespace kelvo::fakes {

class HttpsConnection;

// One request waiting for its answer. Answering twice, or after the connection went away,
// does nothing.
class HttpExchange {
public:
    HttpExchange(RecordedRequest request, QPointer<HttpsConnection> connection);
    const RecordedRequest& request() const { return request_; }
    RecordedRequest& request() { return request_; }
    void respond(int status, const HeaderList& headers, const QByteArray& body);
    void drop();
    bool answered() const { return answered_; }

    // A reply written by the test itself, in pieces and at any pace: raw bytes (status line,
    // headers, body; or bytes that are not HTTP at all) go out as given, and the connection
    // serves no further request. endRaw() closes the connection once they are written, which
    // ends a body that has no length.
    void writeRaw(const QByteArray& bytes);
    void endRaw();
    // The client has not closed the connection (it closes it when it stops reading).
    bool connectionOpen() const;

private:
    RecordedRequest request_;
    QPointer<HttpsConnection> connection_;
    bool answered_ = false;
};

class HttpsServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(std::shared_ptr<HttpExchange>)>;
    // Offered every request that asks for a WebSocket upgrade, with its head only (no body
    // consumed, no bytes read). Returns true when it took the socket over.
    using UpgradeHandler = std::function<bool(QSslSocket*, const RecordedRequest&)>;

    HttpsServer(const QSslConfiguration& tls, const Clock& clock, QObject* parent = nullptr);
    ~HttpsServer() override;

    // Listens on 127.0.0.1 at a free port.
    bool listen();
    quint16 port() const;
    void setHandler(Handler handler) { handler_ = std::move(handler); }
    void setUpgradeHandler(UpgradeHandler handler) { upgradeHandler_ = std::move(handler); }
    // Closes every open connection (the listener stays).
    void closeConnections();

    // The standard reason phrase of a status code.
    static QByteArray reasonPhrase(int status);

private:
    void accept();

    QSslServer* server_;
    const Clock& clock_;
    Handler handler_;
    UpgradeHandler upgradeHandler_;
    QList<QPointer<HttpsConnection>> connections_;
    friend class HttpsConnection;
};

// One accepted TLS connection; internal to the server.
class HttpsConnection : public QObject {
    Q_OBJECT
public:
    HttpsConnection(QSslSocket* socket, HttpsServer* server);
    void respond(int status, const HeaderList& headers, const QByteArray& body);
    void drop();
    void close();
    void writeRaw(const QByteArray& bytes);
    void endRaw();
    bool isOpen() const;

private:
    void readRequests();

    QSslSocket* socket_;
    HttpsServer* server_;
    bool busy_ = false;        // a request awaits its answer
    bool closeAfter_ = false;  // the client asked to close after the answer
};

}  // namespace kelvo::fakes
