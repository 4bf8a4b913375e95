// The deployed backend of one installation, served over HTTPS on 127.0.0.1: the control API,
// the live-status WebSocket (WSS, opened with a ticket from "events/ticket") and the pairing
// endpoints, each under its own real-looking host name. A test routes those names through the
// ConnectProxy and trusts the test CA. Every request is recorded exactly as received; a test can
// script replies per route (status and body, dropped connections, held replies, delays) and
// drives the server's state through installation().
#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QWebSocketProtocol>
#include <memory>

#include "tests/fakes/CannedReply.h"
#include "tests/fakes/FakeInstallation.h"
#include "tests/fakes/RecordedRequest.h"

class QSslSocket;
class QWebSocket;
class QWebSocketServer;

namespace kelvo::fakes {

class ConnectProxy;
class HttpExchange;
class HttpsServer;

class FakeBackend : public QObject {
    Q_OBJECT
public:
    enum class Host { Api, Pairing };

    FakeBackend(const QSslConfiguration& tls, const Clock& clock, FakeInstallation::Options options = {},
                QObject* parent = nullptr);
    ~FakeBackend() override;

    bool listen();
    quint16 port() const;
    // Routes the API, pairing and live-status host names to this server.
    void routeThrough(ConnectProxy& proxy) const;

    FakeInstallation& installation() { return installation_; }
    QString apiURL() const { return installation_.apiURL(); }
    QString pairingURL() const { return installation_.pairingURL(); }

    // --- what was received ---
    const QList<RecordedRequest>& requests() const { return requests_; }
    // Requests with this method and raw path (any host).
    QList<RecordedRequest> requests(const QByteArray& method, const QByteArray& path) const;
    void clearRequests() { requests_.clear(); }
    // Messages the live-status clients sent, as received.
    const QList<QByteArray>& liveMessages() const { return liveMessages_; }

    // --- scripting ---
    // Queues a reply for requests whose method matches and whose raw path matches the pattern
    // ("*" stands for one path segment: "/session/*/credentials"). Replies of one route are used
    // in the order queued, each times times (-1: for ever); unscripted requests get the
    // installation's own handling.
    void script(const QByteArray& method, const QByteArray& pathPattern, const CannedReply& reply, int times = 1,
                Host host = Host::Api);
    void clearScripts() { scripts_.clear(); }
    int heldCount() const { return static_cast<int>(held_.size()); }
    // Answers every held request, oldest first.
    void releaseHeld();
    // Closes every open HTTPS connection.
    void dropConnections();

    // --- live status ---
    int liveSubscriberCount() const;
    // The close code of every live-status socket that has closed, in the order they closed: the
    // code the client's close frame carried, as the gateway reports it.
    const QList<int>& liveCloseCodes() const { return liveCloseCodes_; }
    // While silent, subscribers get no snapshots (neither the first one nor later pushes).
    void setLiveSilent(bool silent) { liveSilent_ = silent; }
    void pushLiveText(const QByteArray& message);
    void pushLiveBinary(const QByteArray& message);
    void closeLiveSockets(QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeGoingAway);
    // Sends every subscriber its view of the current session.
    void pushSession();

Q_SIGNALS:
    void requestRecorded(const kelvo::fakes::RecordedRequest& request);
    void liveSubscribed();
    void liveMessageReceived(const QByteArray& message);
    void liveClosed();

private:
    struct Script {
        Host host;
        QByteArray method;
        QList<QByteArray> pattern;
        CannedReply reply;
        int remaining;
    };
    struct Held {
        std::shared_ptr<HttpExchange> exchange;
        CannedReply reply;
        QString subject;
    };
    struct Subscriber {
        std::string subject;
        bool subscribed = false;
    };

    void handle(const std::shared_ptr<HttpExchange>& exchange);
    bool upgrade(QSslSocket* socket, const RecordedRequest& request);
    void acceptLive();
    std::optional<CannedReply> takeScript(Host host, const RecordedRequest& request, bool authorized);
    void apply(const std::shared_ptr<HttpExchange>& exchange, const CannedReply& reply, const QString& subject);
    void answer(const std::shared_ptr<HttpExchange>& exchange, const CannedReply& reply, const QString& subject);
    void answerDefault(const std::shared_ptr<HttpExchange>& exchange, const QString& subject, bool dropAfter);
    void send(const std::shared_ptr<HttpExchange>& exchange, int status, HeaderList headers, const QByteArray& body,
              bool includeRequestId);
    void sendSnapshot(QWebSocket* socket, const Subscriber& subscriber);

    FakeInstallation installation_;
    HttpsServer* server_;
    QWebSocketServer* live_;
    QList<RecordedRequest> requests_;
    QList<QByteArray> liveMessages_;
    QList<int> liveCloseCodes_;
    QList<Script> scripts_;
    QList<Held> held_;
    QHash<QString, std::string> pendingTickets_;  // redeemed ticket -> device, until the socket arrives
    QHash<QWebSocket*, Subscriber> subscribers_;
    bool liveSilent_ = false;
};

}  // namespace kelvo::fakes
