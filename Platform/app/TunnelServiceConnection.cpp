#include "Platform/app/TunnelServiceConnection.h"

#include <QLocalSocket>
#include <QPointer>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "Platform/app/MainThread.h"
#include "Platform/core/Bundle.h"

namespace kelvo {

using Json = nlohmann::ordered_json;

TunnelServiceError TunnelServiceError::connection(ConnectionCode code) {
    const char* message = "The tunnel service did not answer.";
    switch (code) {
        case notInstalled: message = "The tunnel service is not installed."; break;
        case notRunning: message = "The tunnel service is not running."; break;
        case notPermitted: message = "This user may not use the tunnel service."; break;
        case connectionLost: message = "The connection to the tunnel service was lost."; break;
        case badReply: message = "The tunnel service sent a reply that could not be read."; break;
        case timedOut: message = "The tunnel service did not answer in time."; break;
    }
    return TunnelServiceError(connectionDomain, code, message);
}

std::filesystem::path tunnelServiceSocketPath(const Bundle& bundle) {
    if (const char* path = std::getenv("KELVO_TUNNEL_SOCKET"); path && *path) return path;
    if (auto path = bundle.string("KelvoTunnelSocket"); path && !path->empty()) return *path;
    return "/run/brindlevpn/tunnel.sock";
}

TunnelServiceConnection::TunnelServiceConnection(std::filesystem::path socketPath, SleepScheduler& scheduler)
    : path_(std::move(socketPath)), scheduler_(scheduler), timer_(scheduler) {}

TunnelServiceConnection::~TunnelServiceConnection() {
    timer_.stop();
    if (socket_) {
        // The socket may be inside its own signal (a reply that ended its last waiter): it goes
        // later, and without a parent that would take it down with this object at once.
        socket_->disconnect(this);
        socket_->abort();
        socket_->setParent(nullptr);
        socket_->deleteLater();
        socket_ = nullptr;
    }
    // Waiters resume later, from the event loop, never inside this destructor.
    auto opening = std::move(opening_);
    auto pending = std::move(pending_);
    postToMainThread([opening, pending] {
        auto error = TunnelServiceError::connection(TunnelServiceError::connectionLost);
        if (opening) opening->fail(error);
        for (auto& p : pending) p->result.fail(error);
    });
}

std::shared_ptr<TunnelServiceConnection> TunnelServiceConnection::shared() {
    static auto* instance = new std::shared_ptr<TunnelServiceConnection>(
        std::make_shared<TunnelServiceConnection>(tunnelServiceSocketPath(Bundle::main()), SleepScheduler::system()));
    return *instance;
}

bool TunnelServiceConnection::isConnected() const {
    return connected_;
}

int TunnelServiceConnection::status(const std::string& configurationId) const {
    auto it = statuses_.find(configurationId);
    return it == statuses_.end() ? 0 : it->second;
}

void TunnelServiceConnection::setStatus(const std::string& configurationId, int status) {
    auto& current = statuses_[configurationId];
    if (current == status) return;
    current = status;
    Q_EMIT statusChanged(QString::fromStdString(configurationId), status);
}

QCoro::Task<> TunnelServiceConnection::connect(CancellationToken token) {
    token.throwIfCancelled();
    if (connected_) co_return;
    // open() may fail at once (no socket file): its completion then already holds the error.
    auto opening = opening_ ? opening_ : open();
    co_await opening->wait(token);
}

std::shared_ptr<Completion<>> TunnelServiceConnection::open() {
    auto opening = std::make_shared<Completion<>>();
    opening_ = opening;
    buffer_.clear();
    socket_ = new QLocalSocket(this);
    auto* socket = socket_;
    QObject::connect(socket, &QLocalSocket::connected, this, [this, socket] {
        if (socket != socket_) return;
        connected_ = true;
        // Events first: every status change after this point reaches us.
        auto subscribe = std::make_shared<Pending>(Pending{nextId_++, "subscribe", {}, {}});
        pending_.push_back(subscribe);
        send(*subscribe, Json::object());
        auto opened = std::move(opening_);
        opening_.reset();
        if (opened) opened->resolve();
    });
    QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (socket == socket_) readLines();
    });
    QObject::connect(socket, &QLocalSocket::errorOccurred, this, [this, socket](QLocalSocket::LocalSocketError error) {
        if (socket != socket_) return;
        if (connected_) return fail(TunnelServiceError::connection(TunnelServiceError::connectionLost));
        switch (error) {
            case QLocalSocket::ServerNotFoundError:
                return fail(TunnelServiceError::connection(TunnelServiceError::notInstalled));
            case QLocalSocket::ConnectionRefusedError:
                return fail(TunnelServiceError::connection(TunnelServiceError::notRunning));
            case QLocalSocket::SocketAccessError:
                return fail(TunnelServiceError::connection(TunnelServiceError::notPermitted));
            default: return fail(TunnelServiceError::connection(TunnelServiceError::connectionLost));
        }
    });
    QObject::connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
        if (socket == socket_) fail(TunnelServiceError::connection(TunnelServiceError::connectionLost));
    });
    armTimer();
    socket->connectToServer(QString::fromStdString(path_.string()));
    return opening;
}

void TunnelServiceConnection::armTimer() {
    if (!opening_ && pending_.empty()) return timer_.stop();
    timer_.start(requestTimeout, [this] { fail(TunnelServiceError::connection(TunnelServiceError::timedOut)); });
}

void TunnelServiceConnection::send(const Pending& pending, const Json& params) {
    Json line = {{"v", 1}, {"id", pending.id}, {"method", pending.method}};
    if (params.is_object() && !params.empty()) line["params"] = params;
    auto text = QByteArray::fromStdString(line.dump() + "\n");
    socket_->write(text);
    armTimer();
}

QCoro::Task<Json> TunnelServiceConnection::request(std::string method, Json params, CancellationToken token) {
    QPointer<TunnelServiceConnection> guard(this);
    std::string configurationId;
    if (params.is_object() && params.contains("configurationId") && params["configurationId"].is_string())
        configurationId = params["configurationId"].get<std::string>();
    // A connection made before this request may belong to a service that has gone away (a
    // restart) without our having read its end yet: such a loss is tried once more afresh.
    for (int attempt = 0;; ++attempt) {
        const bool reused = connected_;
        co_await connect(token);
        if (!guard || !socket_) throw TunnelServiceError::connection(TunnelServiceError::connectionLost);
        auto pending = std::make_shared<Pending>(Pending{nextId_++, method, configurationId, {}});
        pending_.push_back(pending);
        send(*pending, params);
        auto result = pending->result;
        bool retry = false;
        try {
            co_return co_await result.wait(token);
        } catch (const TunnelServiceError& error) {
            if (!reused || attempt > 0 ||
                !error.is(TunnelServiceError::connectionDomain, TunnelServiceError::connectionLost))
                throw;
            retry = true;
        }
        if (!guard) throw TunnelServiceError::connection(TunnelServiceError::connectionLost);
        Q_UNUSED(retry);
    }
}

void TunnelServiceConnection::readLines() {
    auto* socket = socket_;
    buffer_.append(socket->readAll());
    for (;;) {
        auto end = buffer_.indexOf('\n');
        if (end < 0) break;
        auto line = buffer_.left(end);
        buffer_.remove(0, end + 1);
        handleLine(line);
        // A waiter that resumed may have closed this connection or opened a new one.
        if (socket != socket_) return;
    }
    if (static_cast<std::size_t>(buffer_.size()) > maxReplyBytes)
        fail(TunnelServiceError::connection(TunnelServiceError::badReply));
}

void TunnelServiceConnection::handleLine(const QByteArray& line) {
    const auto bad = TunnelServiceError::connection(TunnelServiceError::badReply);
    Json message;
    try {
        message = Json::parse(line.toStdString());
    } catch (const std::exception&) {
        return fail(bad);
    }
    if (!message.is_object() || !message.contains("v") || message["v"] != 1) return fail(bad);
    if (message.contains("event")) {
        if (message["event"] == "status" && message.contains("configurationId") &&
            message["configurationId"].is_string() && message.contains("status") &&
            message["status"].is_number_integer()) {
            int status = message["status"].get<int>();
            if (status < 0 || status > 5) return fail(bad);
            setStatus(message["configurationId"].get<std::string>(), status);
        }
        return;  // other events are not ours to know
    }
    auto readError = [&](const Json& error) -> std::optional<TunnelServiceError> {
        if (!error.is_object() || !error.contains("domain") || !error["domain"].is_string() ||
            !error.contains("code") || !error["code"].is_number_integer() || !error.contains("message") ||
            !error["message"].is_string())
            return std::nullopt;
        return TunnelServiceError(error["domain"].get<std::string>(), error["code"].get<long>(),
                                  error["message"].get<std::string>());
    };
    if (!message.contains("id")) return fail(bad);
    if (message["id"].is_null()) {
        // The service refused the connection itself (not admitted, too many connections).
        auto error = message.contains("error") ? readError(message["error"]) : std::nullopt;
        if (!error) return fail(bad);
        if (error->is(TunnelServiceError::serviceDomain, TunnelServiceError::serviceNotAuthorized))
            return fail(TunnelServiceError::connection(TunnelServiceError::notPermitted));
        return fail(*error);
    }
    if (pending_.empty() || !message["id"].is_number_integer() ||
        message["id"].get<std::int64_t>() != pending_.front()->id)
        return fail(bad);
    auto pending = pending_.front();
    pending_.pop_front();
    armTimer();
    if (message.contains("error")) {
        auto error = readError(message["error"]);
        if (!error) return fail(bad);
        return pending->result.fail(*error);
    }
    if (!message.contains("result") || !message["result"].is_object()) return fail(bad);
    auto result = message["result"];
    if (pending->method == "status" && !pending->configurationId.empty()) {
        if (!result.contains("status") || !result["status"].is_number_integer()) return fail(bad);
        int status = result["status"].get<int>();
        if (status < 0 || status > 5) return fail(bad);
        setStatus(pending->configurationId, status);
    }
    pending->result.resolve(std::move(result));
}

void TunnelServiceConnection::fail(const TunnelServiceError& error) {
    timer_.stop();
    connected_ = false;
    if (socket_) {
        // The socket may be inside its own signal (a reply that ended its last waiter): it goes
        // later, and without a parent that would take it down with this object at once.
        socket_->disconnect(this);
        socket_->abort();
        socket_->setParent(nullptr);
        socket_->deleteLater();
        socket_ = nullptr;
    }
    buffer_.clear();
    auto opening = std::move(opening_);
    opening_.reset();
    auto pending = std::move(pending_);
    pending_.clear();
    // Without the service's word every tunnel counts as down: a service that went away took its
    // tunnel with it, and the next connection reads the truth again.
    std::vector<std::string> changed;
    for (auto& [id, status] : statuses_)
        if (status > 1) changed.push_back(id);
    for (auto& id : changed) setStatus(id, 1);
    if (opening) opening->fail(error);
    for (auto& p : pending) p->result.fail(error);
}

}  // namespace kelvo
