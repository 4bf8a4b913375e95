#include "tests/fakes/FakeBackend.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSslSocket>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketServer>
#include <nlohmann/json.hpp>

#include "tests/fakes/ConnectProxy.h"
#include "tests/fakes/HttpsServer.h"

namespace kelvo::fakes {

namespace {

bool matches(const QList<QByteArray>& pattern, const QByteArray& path) {
    const auto segments = path.split('/');
    if (segments.size() != pattern.size()) return false;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        if (pattern[i] == "*" ? segments[i].isEmpty() : pattern[i] != segments[i]) return false;
    }
    return true;
}

QByteArray messageBody(const QString& text) {
    return QJsonDocument(QJsonObject{{QStringLiteral("message"), text}}).toJson(QJsonDocument::Compact);
}

}  // namespace

FakeBackend::FakeBackend(const QSslConfiguration& tls, const Clock& clock, FakeInstallation::Options options,
                         QObject* parent)
    : QObject(parent),
      installation_(clock, std::move(options)),
      server_(new HttpsServer(tls, clock, this)),
      // TLS ends in our own server; the WebSocket server only sees the decrypted handshake.
      live_(new QWebSocketServer(QStringLiteral("kelvo-fake-live"), QWebSocketServer::NonSecureMode, this)) {
    server_->setHandler([this](std::shared_ptr<HttpExchange> exchange) { handle(exchange); });
    server_->setUpgradeHandler(
        [this](QSslSocket* socket, const RecordedRequest& request) { return upgrade(socket, request); });
    connect(live_, &QWebSocketServer::newConnection, this, &FakeBackend::acceptLive);
    installation_.onSessionChanged = [this] { pushSession(); };
}

FakeBackend::~FakeBackend() {
    installation_.onSessionChanged = nullptr;
}

bool FakeBackend::listen() {
    return server_->listen();
}

quint16 FakeBackend::port() const {
    return server_->port();
}

void FakeBackend::routeThrough(ConnectProxy& proxy) const {
    const auto& options = installation_.options();
    for (const auto& host : {options.apiHost, options.pairingHost, options.liveHost}) proxy.route(host, port());
}

QList<RecordedRequest> FakeBackend::requests(const QByteArray& method, const QByteArray& path) const {
    QList<RecordedRequest> out;
    for (const auto& request : requests_) {
        if (request.method == method && request.path == path) out.append(request);
    }
    return out;
}

void FakeBackend::script(const QByteArray& method, const QByteArray& pathPattern, const CannedReply& reply, int times,
                         Host host) {
    scripts_.append({host, method, pathPattern.split('/'), reply, times});
}

std::optional<CannedReply> FakeBackend::takeScript(Host host, const RecordedRequest& request, bool authorized) {
    for (qsizetype i = 0; i < scripts_.size(); ++i) {
        auto& script = scripts_[i];
        if (script.host != host || script.method != request.method || !matches(script.pattern, request.path)) continue;
        if (script.reply.afterAuthorization && !authorized) return std::nullopt;
        auto reply = script.reply;
        if (script.remaining > 0 && --script.remaining == 0) scripts_.removeAt(i);
        return reply;
    }
    return std::nullopt;
}

void FakeBackend::handle(const std::shared_ptr<HttpExchange>& exchange) {
    auto& request = exchange->request();
    const auto& options = installation_.options();
    std::optional<Host> host;
    if (request.host == options.apiHost.toLower()) host = Host::Api;
    if (request.host == options.pairingHost.toLower()) host = Host::Pairing;

    QString subject;
    bool authorized = true;
    RequestVerifier::Outcome outcome;
    // The sign-out of access recovery comes from a device that is not paired yet: unsigned.
    const bool unsigned_ = host == Host::Api && request.method == "POST" && request.path == "/recovery/revoke";
    if (host == Host::Api && !unsigned_) {
        outcome = installation_.verifier().verify(request);
        authorized = outcome.accepted;
        if (authorized) {
            subject = outcome.subject;
            request.authorizedAs = subject;
        } else {
            request.authFailure = outcome.message;
        }
    }
    requests_.append(request);
    Q_EMIT requestRecorded(request);

    if (!host) {
        send(exchange, 404, {{"Content-Type", "application/json"}}, messageBody(QStringLiteral("Not Found")), true);
        return;
    }
    if (auto reply = takeScript(*host, request, authorized)) {
        apply(exchange, *reply, subject);
        return;
    }
    if (!authorized) {
        send(exchange, outcome.status, {{"Content-Type", "application/json"}}, messageBody(outcome.message), true);
        return;
    }
    answerDefault(exchange, subject, false);
}

void FakeBackend::apply(const std::shared_ptr<HttpExchange>& exchange, const CannedReply& reply,
                        const QString& subject) {
    if (reply.action == CannedReply::Action::Hold) {
        held_.append({exchange, reply, subject});
        return;
    }
    if (reply.delay.count() > 0) {
        QTimer::singleShot(reply.delay, this, [this, exchange, reply, subject] { answer(exchange, reply, subject); });
        return;
    }
    answer(exchange, reply, subject);
}

void FakeBackend::answer(const std::shared_ptr<HttpExchange>& exchange, const CannedReply& reply,
                         const QString& subject) {
    switch (reply.action) {
        case CannedReply::Action::Drop: exchange->drop(); return;
        case CannedReply::Action::ProcessThenDrop: answerDefault(exchange, subject, true); return;
        case CannedReply::Action::Hold:
        case CannedReply::Action::Respond:
            if (reply.releaseToDefault) {
                answerDefault(exchange, subject, false);
            } else {
                send(exchange, reply.status, reply.headers, reply.body, reply.includeRequestId);
            }
            return;
    }
}

void FakeBackend::answerDefault(const std::shared_ptr<HttpExchange>& exchange, const QString& subject, bool dropAfter) {
    const auto& request = exchange->request();
    const bool api = request.host == installation_.options().apiHost.toLower();
    const bool revoke = api && request.method == "POST" && request.path == "/recovery/revoke";
    const auto reply = revoke ? installation_.revokeRecoverySignIn(request.body)
                       : api  ? installation_.handleControl(request, subject)
                              : installation_.handlePairing(request);
    if (dropAfter) {
        exchange->drop();
        return;
    }
    send(exchange, reply.status, reply.headers, reply.body, true);
}

void FakeBackend::send(const std::shared_ptr<HttpExchange>& exchange, int status, HeaderList headers,
                       const QByteArray& body, bool includeRequestId) {
    bool hasId = false;
    for (const auto& header : headers)
        hasId = hasId || header.first.compare("apigw-requestid", Qt::CaseInsensitive) == 0;
    if (includeRequestId && !hasId) {
        headers.append({"apigw-requestid", QUuid::createUuid().toString(QUuid::Id128).left(16).toLatin1()});
    }
    exchange->respond(status, headers, body);
}

void FakeBackend::releaseHeld() {
    const auto held = std::exchange(held_, {});
    for (const auto& entry : held) {
        auto reply = entry.reply;
        reply.action = CannedReply::Action::Respond;
        answer(entry.exchange, reply, entry.subject);
    }
}

void FakeBackend::dropConnections() {
    server_->closeConnections();
}

// ---------------------------------------------------------------------------------------------
// Live status

bool FakeBackend::upgrade(QSslSocket* socket, const RecordedRequest& head) {
    auto request = head;
    const auto& options = installation_.options();
    std::optional<std::string> subject;
    QString ticket;
    if (request.host == options.liveHost.toLower() && request.path == options.livePath.toUtf8() && request.query) {
        const QUrlQuery query(QString::fromUtf8(*request.query));
        const auto items = query.queryItems(QUrl::FullyDecoded);
        if (items.size() == 1 && items[0].first == QStringLiteral("ticket")) {
            ticket = items[0].second;
            subject = installation_.redeemTicket(ticket.toStdString());
        }
    }
    if (!subject) request.authFailure = QStringLiteral("Forbidden");
    requests_.append(request);
    Q_EMIT requestRecorded(request);
    if (!subject) {
        // The gateway refuses the handshake outright.
        const auto body = messageBody(QStringLiteral("Forbidden"));
        socket->write("HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        return true;
    }
    pendingTickets_.insert(ticket, *subject);
    live_->handleConnection(socket);
    return true;
}

void FakeBackend::acceptLive() {
    while (auto* socket = live_->nextPendingConnection()) {
        socket->setParent(this);
        const QUrlQuery query(socket->requestUrl());
        const auto ticket = query.queryItemValue(QStringLiteral("ticket"), QUrl::FullyDecoded);
        subscribers_.insert(socket, {pendingTickets_.take(ticket), false});
        auto onMessage = [this, socket](const QByteArray& message) {
            liveMessages_.append(message);
            Q_EMIT liveMessageReceived(message);
            const auto parsed = Json::parse(message.toStdString(), nullptr, false);
            if (parsed.is_discarded() || parsed != Json{{"action", "subscribe"}}) return;
            auto found = subscribers_.find(socket);
            if (found == subscribers_.end() || found->subscribed) return;
            found->subscribed = true;
            Q_EMIT liveSubscribed();
            sendSnapshot(socket, *found);
        };
        connect(socket, &QWebSocket::textMessageReceived, this,
                [onMessage](const QString& message) { onMessage(message.toUtf8()); });
        connect(socket, &QWebSocket::binaryMessageReceived, this, onMessage);
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            liveCloseCodes_.append(static_cast<int>(socket->closeCode()));
            subscribers_.remove(socket);
            socket->deleteLater();
            Q_EMIT liveClosed();
        });
    }
}

int FakeBackend::liveSubscriberCount() const {
    int count = 0;
    for (const auto& subscriber : subscribers_) count += subscriber.subscribed ? 1 : 0;
    return count;
}

void FakeBackend::sendSnapshot(QWebSocket* socket, const Subscriber& subscriber) {
    // A device removed since it subscribed hears nothing more.
    const bool bearer = subscriber.subject.rfind("bearer:", 0) == 0;
    if (!bearer && !installation_.isPaired(subscriber.subject)) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
        return;
    }
    if (liveSilent_) return;
    Json update = Json::object();
    update["type"] = "session";
    update["session"] = installation_.sessionFor(subscriber.subject);
    socket->sendTextMessage(QString::fromStdString(update.dump()));
}

void FakeBackend::pushSession() {
    const auto subscribers = subscribers_;  // a close may change the map
    for (auto it = subscribers.begin(); it != subscribers.end(); ++it) {
        if (it->subscribed) sendSnapshot(it.key(), *it);
    }
}

void FakeBackend::pushLiveText(const QByteArray& message) {
    for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
        if (it->subscribed) it.key()->sendTextMessage(QString::fromUtf8(message));
    }
}

void FakeBackend::pushLiveBinary(const QByteArray& message) {
    for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
        if (it->subscribed) it.key()->sendBinaryMessage(message);
    }
}

void FakeBackend::closeLiveSockets(QWebSocketProtocol::CloseCode code) {
    const auto sockets = subscribers_.keys();
    for (auto* socket : sockets) socket->close(code);
}

}  // namespace kelvo::fakes
