#include "Platform/app/HttpClient.h"

#include <QByteArray>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QUrl>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "Platform/app/Completion.h"
#include "Platform/app/MainThread.h"
#include "Platform/app/NetworkAccess.h"
#include "Platform/app/TransportError.h"

namespace kelvo {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The errors Qt raises for a reply because of its status (4xx and 5xx, and a 401 or 407 whose
// challenge nobody answered), once that reply has arrived in full. They say nothing about the
// transfer: the status and body are the caller's to judge. Qt's own ranges do not tell them apart
// (400 is a protocol error there, 407 a proxy error), hence the list.
bool isStatusError(QNetworkReply::NetworkError error) {
    using E = QNetworkReply::NetworkError;
    switch (error) {
        case E::ProtocolInvalidOperationError:
        case E::AuthenticationRequiredError:
        case E::ProxyAuthenticationRequiredError:
        case E::ContentAccessDenied:
        case E::ContentNotFoundError:
        case E::ContentOperationNotPermittedError:
        case E::ContentConflictError:
        case E::ContentGoneError:
        case E::UnknownContentError:
        case E::InternalServerError:
        case E::OperationNotImplementedError:
        case E::ServiceUnavailableError:
        case E::UnknownServerError: return true;
        default: return false;
    }
}

// Whether a finished reply failed as a transfer. `status`: the HTTP status, when a reply head
// arrived. Without one, every error is a failure (a refused, dropped or timed-out connection, a
// CONNECT proxy refusing the tunnel, a TLS failure). With one, only a connection that failed on
// the way is (a body cut short or malformed). ContentReSendError on a 307/308 only says that Qt
// did not follow it with the body again, and the reply stands; on any other status it is a
// connection reset in the middle of the body, which Qt wanted to send again (see RequestBody).
bool isTransportFailure(QNetworkReply::NetworkError error, std::optional<int> status) {
    if (error == QNetworkReply::NoError) return false;
    if (!status) return true;
    if (error == QNetworkReply::ContentReSendError) return *status != 307 && *status != 308;
    return !(*status >= 400 && isStatusError(error));
}

// The request body, readable once from front to back. When a connection drops before any byte
// of the reply, Qt's HTTP/1 channel rewinds the body and quietly writes the same request again
// on a new connection, whatever the method. The server may already have acted on it, and a
// signed request carries a nonce the server accepts only once, so the only repetition must be
// the caller's own: this body cannot be rewound, Qt then gives up with ContentReSendError, and
// the caller gets transport::networkConnectionLost. A request without a body gets an empty one
// for the same reason (it goes out with "Content-Length: 0").
class RequestBody final : public QIODevice {
public:
    explicit RequestBody(QByteArray data) : data_(std::move(data)) { open(QIODevice::ReadOnly); }

    bool isSequential() const override { return true; }
    bool reset() override { return false; }
    qint64 bytesAvailable() const override { return remaining() + QIODevice::bytesAvailable(); }
    qint64 length() const { return data_.size(); }

protected:
    qint64 readData(char* out, qint64 maxSize) override {
        auto count = std::min(maxSize, remaining());
        if (count <= 0) return maxSize > 0 ? -1 : 0;  // -1: the end, which Qt waits for
        std::memcpy(out, data_.constData() + read_, static_cast<std::size_t>(count));
        read_ += count;
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    qint64 remaining() const { return data_.size() - read_; }

    QByteArray data_;
    qint64 read_ = 0;
};

// The form in which Qt writes the request line's target.
QByteArray wireTarget(const QUrl& url) {
    QUrl::FormattingOptions format(QUrl::RemoveFragment | QUrl::RemoveUserInfo | QUrl::FullyEncoded |
                                   QUrl::RemoveScheme | QUrl::RemoveAuthority);
    QUrl copy = url;
    if (copy.path().isEmpty())
        copy.setPath(QStringLiteral("/"));
    else
        format |= QUrl::NormalizePathSegments;
    auto target = copy.toEncoded(format);
    if (target.isEmpty() || target.at(0) != '/') target.prepend('/');
    return target;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (equalsIgnoringCase(h.name, name)) return h.value;
    return std::nullopt;
}

std::optional<std::string> requestTarget(std::string_view url) {
    auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    auto scheme = url.substr(0, schemeEnd);
    if (!equalsIgnoringCase(scheme, "http") && !equalsIgnoringCase(scheme, "https") &&
        !equalsIgnoringCase(scheme, "ws") && !equalsIgnoringCase(scheme, "wss"))
        return std::nullopt;
    auto rest = url.substr(schemeEnd + 3);
    auto fragment = rest.find('#');
    if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
    auto start = rest.find_first_of("/?");
    if (start == std::string_view::npos) return std::string("/");
    std::string target(rest.substr(start));
    if (target.front() == '?') target.insert(target.begin(), '/');
    return target;
}

namespace detail {

// One request in flight: the reply, what has been learnt about it and the one waiter.
class HttpTransfer : public std::enable_shared_from_this<HttpTransfer> {
public:
    HttpTransfer(SleepScheduler& scheduler, std::chrono::nanoseconds timeout) : timer_(scheduler), timeout_(timeout) {}

    ~HttpTransfer() {
        context_.reset();  // no handler runs for the abort below
        if (reply_) {
            if (!reply_->isFinished()) reply_->abort();
            reply_->deleteLater();
        }
    }

    void start(QNetworkReply* reply) {
        reply_ = reply;
        context_ = std::make_unique<QObject>();
        auto* ctx = context_.get();
        QObject::connect(reply, &QObject::destroyed, ctx, [this] { reply_ = nullptr; });
        reply->setReadBufferSize(256 * 1024);  // bounds memory while the reader is slow
        QObject::connect(reply, &QNetworkReply::metaDataChanged, ctx, [this] { notify(); });
        QObject::connect(reply, &QNetworkReply::readyRead, ctx, [this] { notify(); });
        QObject::connect(reply, &QNetworkReply::uploadProgress, ctx, [this] { notify(); });
        QObject::connect(reply, &QNetworkReply::downloadProgress, ctx, [this] { notify(); });
        QObject::connect(reply, &QNetworkReply::sslErrors, ctx,
                         [this](const QList<QSslError>& errors) { sslErrors_ += errors; });
        QObject::connect(reply, &QNetworkReply::finished, ctx, [this] {
            finished_ = true;
            notify();
        });
    }

    bool hasHead() const { return status().has_value(); }
    std::optional<int> status() const {
        if (!reply_) return std::nullopt;
        auto value = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!value.isValid()) return std::nullopt;
        return value.toInt();
    }
    bool finished() const { return finished_; }

    // Throws the transport failure of a finished transfer, if it has one.
    void throwIfFailed() const {
        if (timedOut_) throw transportError(transport::timedOut);
        if (cancelled_) throw transportError(transport::cancelled);
        if (finished_ && !reply_) throw transportError(transport::cancelled);
        if (finished_ && isTransportFailure(reply_->error(), status()))
            throw transportError(transportCode(reply_->error(), sslErrors_));
    }

    HttpResponse head() const {
        HttpResponse response;
        response.status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        for (const auto& [name, value] : reply_->rawHeaderPairs())
            response.headers.push_back({name.toStdString(), value.toStdString()});
        return response;
    }

    std::optional<Bytes> takeAvailable(std::size_t maxBytes) {
        if (stopped_ || cancelled_ || !reply_ || reply_->bytesAvailable() <= 0) return std::nullopt;
        auto data = reply_->read(static_cast<qint64>(std::min<std::size_t>(maxBytes, 1 << 30)));
        return Bytes(data.begin(), data.end());
    }

    // Waits for the next event of the reply. The inactivity time-out runs only while someone
    // waits, so a slow reader never times out a server that is waiting for it.
    QCoro::Task<> nextEvent(CancellationToken token) {
        auto self = shared_from_this();
        Completion<> event;
        pending_ = event;
        std::weak_ptr<HttpTransfer> weak = self;
        timer_.start(timeout_, [weak] {
            if (auto t = weak.lock()) t->expire();
        });
        auto abortOnCancel = token.onCancel([weak] {
            postToMainThread([weak] {
                if (auto t = weak.lock()) t->abort(false);
            });
        });
        try {
            co_await event.wait(token);
        } catch (...) {
            self->timer_.stop();
            self->pending_.reset();
            throw;
        }
    }

    // Stops the transfer. `byCaller`: the caller has read what it wanted, later reads return
    // nothing; otherwise (a cancelled token) the transfer counts as cancelled.
    void abort(bool byCaller) {
        auto self = shared_from_this();  // the abort may resume a waiter that drops the last owner
        if (byCaller) stopped_ = true;
        if (finished_) return;
        if (!byCaller) cancelled_ = true;
        if (reply_) reply_->abort();
        notify();
    }
    bool stopped() const { return stopped_; }

private:
    void notify() {
        timer_.stop();
        if (pending_) {
            auto event = std::move(*pending_);
            pending_.reset();
            event.resolve();
        }
    }
    void expire() {
        if (finished_) return;
        timedOut_ = true;
        abort(false);
    }

    QNetworkReply* reply_ = nullptr;  // ours; cleared if its manager deletes it first
    std::unique_ptr<QObject> context_;
    ScopedTimer timer_;
    std::chrono::nanoseconds timeout_;
    std::optional<Completion<>> pending_;
    QList<QSslError> sslErrors_;
    bool finished_ = false;
    bool stopped_ = false;
    bool cancelled_ = false;
    bool timedOut_ = false;
};

}  // namespace detail

HttpResponseStream::HttpResponseStream(std::shared_ptr<detail::HttpTransfer> transfer)
    : transfer_(std::move(transfer)), head_(transfer_->head()) {}

HttpResponseStream::~HttpResponseStream() {
    transfer_->abort(true);
}

void HttpResponseStream::abort() {
    transfer_->abort(true);
}

namespace {

QCoro::Task<std::optional<Bytes>> readFrom(std::shared_ptr<detail::HttpTransfer> transfer, CancellationToken token,
                                           std::size_t maxBytes) {
    for (;;) {
        token.throwIfCancelled();
        if (transfer->stopped()) co_return std::nullopt;
        if (auto bytes = transfer->takeAvailable(maxBytes)) co_return bytes;
        if (transfer->finished()) {
            transfer->throwIfFailed();
            co_return std::nullopt;
        }
        transfer->throwIfFailed();
        co_await transfer->nextEvent(token);
    }
}

QCoro::Task<std::unique_ptr<HttpResponseStream>> openOn(QNetworkAccessManager* manager, SleepScheduler* scheduler,
                                                        HttpRequest request, CancellationToken token) {
    token.throwIfCancelled();
    auto expected = requestTarget(request.url);
    if (!expected) throw std::invalid_argument("Not an absolute http or https URL.");
    auto encoded = QByteArray::fromStdString(request.url);
    QUrl url = QUrl::fromEncoded(encoded, QUrl::StrictMode);
    if (!url.isValid() || wireTarget(url).toStdString() != *expected)
        throw std::invalid_argument("The URL cannot be sent exactly as written.");

    QNetworkRequest qrequest(url);
    qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    qrequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    qrequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    qrequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    qrequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    qrequest.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    qrequest.setTransferTimeout(0);  // ours runs on the injected clock
    // Qt must neither copy nor rewind the body (see RequestBody); it then needs the length.
    qrequest.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    for (const auto& h : request.headers) {
        // Header text may come from a server's earlier reply: it must not end the header early.
        auto unsafe = [](const std::string& text) {
            return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
        };
        if (h.name.empty() || unsafe(h.name) || unsafe(h.value) || h.name.find(':') != std::string::npos)
            throw std::invalid_argument("A header name or value holds a line break, a NUL or a colon in the name.");
    }
    for (const auto& h : request.headers)
        qrequest.setRawHeader(QByteArray::fromStdString(h.name), QByteArray::fromStdString(h.value));

    auto transfer = std::make_shared<detail::HttpTransfer>(*scheduler, request.timeout);
    auto verb = QByteArray::fromStdString(request.method);
    auto* body = new RequestBody(request.body ? QByteArray(reinterpret_cast<const char*>(request.body->data()),
                                                           static_cast<qsizetype>(request.body->size()))
                                              : QByteArray());
    qrequest.setHeader(QNetworkRequest::ContentLengthHeader, body->length());
    QNetworkReply* reply = manager->sendCustomRequest(qrequest, verb, body);
    body->setParent(reply);  // Qt reads it until the reply ends
    transfer->start(reply);

    while (!transfer->hasHead()) {
        if (transfer->finished()) {
            transfer->throwIfFailed();
            throw transportError(transport::badServerResponse);  // ended without an HTTP reply
        }
        transfer->throwIfFailed();
        co_await transfer->nextEvent(token);
    }
    // Qt takes an interim status (1xx other than 100, which it skips) for the final one and stops
    // reading there: the reply to the request never arrives.
    if (*transfer->status() < 200) throw transportError(transport::badServerResponse);
    co_return std::make_unique<HttpResponseStream>(transfer);
}

QCoro::Task<HttpResponse> sendOn(QNetworkAccessManager* manager, SleepScheduler* scheduler, HttpRequest request,
                                 CancellationToken token, std::size_t maxBodyBytes) {
    auto stream = co_await openOn(manager, scheduler, std::move(request), token);
    HttpResponse response = stream->head();
    while (auto bytes = co_await stream->read(token)) {
        if (response.body.size() + bytes->size() > maxBodyBytes) {
            stream->abort();
            throw HttpBodyTooLarge();
        }
        response.body.insert(response.body.end(), bytes->begin(), bytes->end());
    }
    co_return response;
}

}  // namespace

QCoro::Task<std::optional<Bytes>> HttpResponseStream::read(CancellationToken token, std::size_t maxBytes) {
    return readFrom(transfer_, std::move(token), maxBytes);
}

HttpClient::HttpClient(SleepScheduler& scheduler, QNetworkAccessManager* manager)
    : scheduler_(&scheduler), manager_(manager ? manager : &NetworkAccess::shared()) {}

QCoro::Task<std::unique_ptr<HttpResponseStream>> HttpClient::open(HttpRequest request, CancellationToken token) const {
    return openOn(manager_, scheduler_, std::move(request), std::move(token));
}

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request, CancellationToken token,
                                           std::size_t maxBodyBytes) const {
    return sendOn(manager_, scheduler_, std::move(request), std::move(token), maxBodyBytes);
}

}  // namespace kelvo
