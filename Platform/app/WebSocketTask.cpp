#include "Platform/app/WebSocketTask.h"

#include <QByteArray>
#include <QList>
#include <QSslError>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <deque>
#include <stdexcept>

#include "Platform/app/Completion.h"
#include "Platform/app/HttpClient.h"
#include "Platform/app/MainThread.h"
#include "Platform/app/NetworkAccess.h"
#include "Platform/app/TransportError.h"

namespace kelvo {
namespace detail {

// How long a dropped connection may take to finish its closing handshake before it is cut.
constexpr std::chrono::seconds closingGrace(5);

class WebSocketState : public std::enable_shared_from_this<WebSocketState> {
public:
    WebSocketState(SleepScheduler& scheduler) : openTimer_(scheduler) {}

    ~WebSocketState() {
        context_.reset();
        if (!socket_) return;
        if (open_) {
            socket_->close(static_cast<QWebSocketProtocol::CloseCode>(WebSocketTask::goingAway));
            socket_->flush();
        }
        // A closing connection outlives its task until it is down: deleted at once, it would take
        // the close frame still waiting in its TLS layer with it, and the server would hear a
        // bare disconnect instead of the close code.
        auto* socket = socket_.release();
        if (socket->state() == QAbstractSocket::UnconnectedState) {
            socket->deleteLater();
            return;
        }
        QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(closingGrace, socket, [socket] { socket->deleteLater(); });
    }

    void start(const std::string& text, std::chrono::nanoseconds openTimeout) {
        NetworkAccess::useSystemProxy();
        auto url = QUrl::fromEncoded(QByteArray::fromStdString(text), QUrl::StrictMode);
        auto scheme = url.scheme();
        if (!url.isValid() || (scheme != QLatin1String("ws") && scheme != QLatin1String("wss")))
            throw std::invalid_argument("Not a ws or wss URL.");
        // The handshake's request target must be the URL's own text.
        auto target = url.path(QUrl::FullyEncoded).toUtf8();
        if (target.isEmpty()) target = "/";
        if (url.hasQuery()) target += "?" + url.query(QUrl::FullyEncoded).toUtf8();
        if (target.toStdString() != requestTarget(text))
            throw std::invalid_argument("The URL cannot be sent exactly as written.");
        socket_ = std::make_unique<QWebSocket>();
        context_ = std::make_unique<QObject>();
        auto* s = socket_.get();
        auto* ctx = context_.get();
        s->setMaxAllowedIncomingMessageSize(WebSocketTask::maxMessageBytes);
        QObject::connect(s, &QWebSocket::connected, ctx, [this] {
            open_ = true;
            openTimer_.stop();
            notify();
        });
        QObject::connect(s, &QWebSocket::textMessageReceived, ctx, [this](const QString& message) {
            auto utf8 = message.toUtf8();
            queue_.push_back({WebSocketMessage::Kind::Text, Bytes(utf8.begin(), utf8.end())});
            notify();
        });
        QObject::connect(s, &QWebSocket::binaryMessageReceived, ctx, [this](const QByteArray& message) {
            queue_.push_back({WebSocketMessage::Kind::Binary, Bytes(message.begin(), message.end())});
            notify();
        });
        QObject::connect(s, &QWebSocket::sslErrors, ctx, [this](const QList<QSslError>& errors) {
            if (!failure_ && !errors.isEmpty()) failure_ = transport::serverCertificateUntrusted;
        });
        // The handshake request has gone out, so the connection stands: a refusal from here on
        // is the server's answer to the upgrade.
        QObject::connect(s, &QWebSocket::bytesWritten, ctx, [this] { handshakeSent_ = true; });
        QObject::connect(s, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), ctx,
                         [this](QAbstractSocket::SocketError error) {
                             if (!failure_) {
                                 if (open_)
                                     failure_ = transport::networkConnectionLost;
                                 else if (handshakeSent_ && error == QAbstractSocket::ConnectionRefusedError)
                                     failure_ = transport::badServerResponse;
                                 else
                                     failure_ = transportCode(error);
                             }
                             notify();
                         });
        QObject::connect(s, &QWebSocket::disconnected, ctx, [this] {
            if (!cancelled_ && open_) peerCloseCode_ = static_cast<int>(socket_->closeCode());
            if (!failure_) failure_ = open_ ? transport::networkConnectionLost : transport::cannotConnectToHost;
            open_ = false;
            notify();
        });
        openTimer_.start(openTimeout, [this] {
            auto self = shared_from_this();  // the abort may resume a waiter that drops the task
            if (open_ || failure_) return;
            failure_ = transport::timedOut;
            socket_->abort();
            notify();
        });
        s->open(url);
    }

    // Waiters learn of the cancellation from the event loop, never inside cancel(): it may run
    // in an owner's destructor.
    void cancel(int code, const std::string& reason) {
        if (cancelled_) return;
        cancelled_ = true;
        failure_ = transport::cancelled;
        openTimer_.stop();
        queue_.clear();
        if (socket_) {
            quiet_ = true;
            if (open_) {
                socket_->close(static_cast<QWebSocketProtocol::CloseCode>(code), QString::fromStdString(reason));
                socket_->flush();
            } else {
                socket_->abort();
            }
            quiet_ = false;
        }
        open_ = false;
        std::weak_ptr<WebSocketState> weak = shared_from_this();
        postToMainThread([weak] {
            if (auto state = weak.lock()) state->notify();
        });
    }

    void notify() {
        if (quiet_) return;
        auto event = std::exchange(event_, Completion<>{});
        event.resolve();
    }

    std::unique_ptr<QWebSocket> socket_;
    std::unique_ptr<QObject> context_;
    ScopedTimer openTimer_;
    Completion<> event_;
    std::deque<WebSocketMessage> queue_;
    std::optional<long> failure_;
    std::optional<int> peerCloseCode_;
    bool open_ = false;
    bool handshakeSent_ = false;
    bool cancelled_ = false;
    bool quiet_ = false;
};

}  // namespace detail

namespace {

QCoro::Task<> sendOn(std::shared_ptr<detail::WebSocketState> state, std::string text, CancellationToken token) {
    for (;;) {
        token.throwIfCancelled();
        if (state->failure_) throw transportError(*state->failure_);
        if (state->open_) break;
        co_await state->event_.wait(token);
    }
    auto message = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    if (state->socket_->sendTextMessage(message) < 0) throw transportError(transport::networkConnectionLost);
}

QCoro::Task<WebSocketMessage> receiveOn(std::shared_ptr<detail::WebSocketState> state, CancellationToken token) {
    for (;;) {
        token.throwIfCancelled();
        if (!state->queue_.empty()) {
            auto message = std::move(state->queue_.front());
            state->queue_.pop_front();
            co_return message;
        }
        if (state->failure_) throw transportError(*state->failure_);
        co_await state->event_.wait(token);
    }
}

}  // namespace

WebSocketTask::WebSocketTask(const std::string& url, SleepScheduler& scheduler, std::chrono::nanoseconds openTimeout)
    : state_(std::make_shared<detail::WebSocketState>(scheduler)) {
    state_->start(url, openTimeout);
}

WebSocketTask::~WebSocketTask() {
    cancel(goingAway);
}

QCoro::Task<> WebSocketTask::send(std::string text, CancellationToken token) {
    return sendOn(state_, std::move(text), std::move(token));
}

QCoro::Task<WebSocketMessage> WebSocketTask::receive(CancellationToken token) {
    return receiveOn(state_, std::move(token));
}

void WebSocketTask::cancel(int closeCode, const std::string& reason) {
    state_->cancel(closeCode, reason);
}

bool WebSocketTask::isOpen() const {
    return state_->open_;
}

std::optional<int> WebSocketTask::peerCloseCode() const {
    return state_->peerCloseCode_;
}

}  // namespace kelvo
