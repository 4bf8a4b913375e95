#include "KelvoMac/aws/LoopbackSignIn.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include "KelvoCore/TextRules.h"
#include "KelvoMac/aws/EmbeddedAWSBrowserPresenter.h"
#include "Platform/app/MainThread.h"
#include "Platform/core/Errors.h"
#include "Platform/core/URL.h"

namespace kelvo {

namespace {

constexpr char kCallbackPath[] = "/oauth/callback";
constexpr char kCouldNotStart[] = "Couldn’t start AWS sign-in.";
constexpr char kAnotherSignIn[] = "Another AWS sign-in is already open.";
constexpr char kExpired[] = "Sign-in expired. Try again.";
constexpr char kDeclined[] = "AWS sign-in was declined.";
constexpr char kInvalidCallback[] = "Invalid AWS sign-in callback. Try again.";

std::string hostValue(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// Lines at every CR LF, empty ones kept.
std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find("\r\n", start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
}

std::vector<std::string_view> splitSpaces(std::string_view line) {
    std::vector<std::string_view> pieces;
    for (const auto piece : text::splitKeepingEmpty(line, ' ')) {
        if (!piece.empty()) pieces.push_back(piece);
    }
    return pieces;
}

std::string_view trimSpacesAndTabs(std::string_view value) {
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = value.find_last_not_of(" \t");
    return value.substr(first, last - first + 1);
}

bool startsWithHostHeader(std::string_view line) {
    if (line.size() < 5) return false;
    std::string lower(line.substr(0, 5));
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "host:";
}

QByteArray reply(std::string_view status, std::string_view body) {
    QByteArray out = "HTTP/1.1 ";
    out += QByteArray(status.data(), static_cast<qsizetype>(status.size()));
    out += "\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: ";
    out += QByteArray::number(static_cast<qulonglong>(body.size()));
    out += "\r\n\r\n";
    out += QByteArray(body.data(), static_cast<qsizetype>(body.size()));
    return out;
}

}  // namespace

LoopbackSignIn::LoopbackSignIn(SleepScheduler& scheduler, AWSBrowserSession::Factory browserFactory)
    : scheduler_(scheduler), browserFactory_(std::move(browserFactory)) {}

LoopbackSignIn::~LoopbackSignIn() {
    stop();
}

bool LoopbackSignIn::isListening() const {
    return listener_ && listener_->isListening();
}

std::string LoopbackSignIn::listen() {
    auto* listener = new QTcpServer(this);
    if (!listener->listen(QHostAddress::LocalHost, 0) || listener->serverPort() == 0) {
        delete listener;
        throw KelvoError(kCouldNotStart);
    }
    listener_ = listener;
    connect(listener_, &QTcpServer::newConnection, this, &LoopbackSignIn::accept);
    port_ = listener_->serverPort();
    return "http://" + hostValue(port_) + kCallbackPath;
}

QCoro::Task<std::string> LoopbackSignIn::authenticate(std::string authorizationURL, std::string state,
                                                      bool createAccount, std::optional<AWSSignupDetails> signupDetails,
                                                      CancellationToken token) {
    token.throwIfCancelled();
    auto& presenter = EmbeddedAWSBrowserPresenter::shared();
    if (presenter.session()) throw KelvoError(kAnotherSignIn);
    expectedState_ = std::move(state);

    Completion<Outcome> result;
    result_ = result;
    AWSBrowserSession::Arguments arguments;
    arguments.authorizationURL = std::move(authorizationURL);
    arguments.callbackPort = port_;
    arguments.startsWithSignup = createAccount;
    if (signupDetails && signupDetails->isValid()) arguments.signupDetails = std::move(signupDetails);
    arguments.completion = [guard = QPointer<LoopbackSignIn>(this)](std::optional<std::string> url) {
        if (guard) guard->finish(std::move(url));
    };
    browser_ = browserFactory_ ? browserFactory_(std::move(arguments)) : AWSBrowserSession::make(std::move(arguments));
    presenter.setSession(browser_);
    timeout_ = startTask([guard = QPointer<LoopbackSignIn>(this), &scheduler = scheduler_](CancellationToken t) {
        return expire(guard, scheduler, std::move(t));
    });

    const QPointer<LoopbackSignIn> guard(this);
    Outcome outcome;
    try {
        // Cancelling the waiting task ends the wait with the cancellation error, like any outcome.
        outcome = co_await result.wait(token);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    if (guard) {
        result_.reset();
        stop();
    }
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return outcome.code;
}

void LoopbackSignIn::stop() {
    if (listener_) {
        listener_->close();
        listener_->deleteLater();
        listener_ = nullptr;
    }
    auto& presenter = EmbeddedAWSBrowserPresenter::shared();
    if (browser_ && presenter.session() && presenter.session()->id() == browser_->id()) presenter.setSession(nullptr);
    if (browser_) {
        auto browser = std::move(browser_);
        browser_.reset();
        browser->stop();
    }
    timeout_.cancel();
    timeout_ = {};
    std::vector<QUuid> ids;
    for (const auto& entry : connections_) ids.push_back(entry.first);
    for (const auto& id : ids) drop(id);
}

QCoro::Task<> LoopbackSignIn::expire(QPointer<LoopbackSignIn> self, SleepScheduler& scheduler,
                                     CancellationToken token) {
    try {
        co_await sleepFor(scheduler, kSignInLimit, token);
    } catch (const CancellationError&) {
        co_return;
    }
    if (self) self->deliverError(std::make_exception_ptr(KelvoError(kExpired)));
}

void LoopbackSignIn::accept() {
    if (!listener_) return;
    while (auto* socket = listener_->nextPendingConnection()) {
        if (connections_.size() >= kMaxConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        const auto id = QUuid::createUuid();
        socket->setParent(this);
        Connection connection;
        connection.socket = socket;
        const QPointer<LoopbackSignIn> guard(this);
        connection.deadline = scheduler_.schedule(scheduler_.clock().continuous() + kConnectionDeadline, [guard, id] {
            if (!guard) return;
            auto it = guard->connections_.find(id);
            if (it == guard->connections_.end()) return;
            it->second.deadline = 0;
            guard->drop(id);
        });
        connections_.emplace(id, connection);
        connect(socket, &QIODevice::readyRead, this, [this, id] { receive(id); });
        connect(socket, &QAbstractSocket::disconnected, this, [this, id] { peerEnded(id); });
        connect(socket, &QAbstractSocket::errorOccurred, this, [this, id] { peerEnded(id); });
        if (socket->bytesAvailable() > 0) receive(id);
    }
}

void LoopbackSignIn::receive(const QUuid& id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    auto* socket = it->second.socket;
    // One receive of at most 8,192 bytes at a time, each examined before the next.
    while (socket->bytesAvailable() > 0) {
        auto& buffer = it->second.buffer;
        buffer += socket->read(kReceiveSize);
        if (buffer.size() > kMaxRequestBytes) {
            drop(id);
            return;
        }
        const auto text =
            text::utf8Repaired(std::string_view(buffer.constData(), static_cast<std::size_t>(buffer.size())));
        if (text.find("\r\n\r\n") != std::string::npos) {
            answer(id, text);
            return;
        }
    }
}

void LoopbackSignIn::peerEnded(const QUuid& id) {
    receive(id);  // bytes that came with the end are examined first
    if (connections_.contains(id)) drop(id);
}

void LoopbackSignIn::answer(const QUuid& id, const std::string& text) {
    const auto code = callbackCode(text, port_, expectedState_);
    const auto items = callbackItems(text, port_, expectedState_);
    const bool declined = !code && items && items->contains("error");

    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    auto connection = found->second;
    connections_.erase(found);
    if (connection.deadline) scheduler_.cancel(connection.deadline);
    auto* socket = connection.socket;
    disconnect(socket, nullptr, this, nullptr);
    if (code) {
        socket->write(reply("200 OK", "Signed in. Return to Brindle VPN."));
    } else if (declined) {
        socket->write(reply("400 Bad Request", "Sign-in cancelled. Return to Brindle VPN."));
    } else {
        socket->write(reply("400 Bad Request", "Invalid callback."));
    }
    // Closed once the reply has gone out, whatever became of it.
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QAbstractSocket::errorOccurred, socket, &QObject::deleteLater);
    socket->disconnectFromHost();

    if (code) {
        deliverCode(*code);
    } else if (declined) {
        deliverError(std::make_exception_ptr(KelvoError(kDeclined)));
    }
}

void LoopbackSignIn::drop(const QUuid& id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    auto connection = it->second;
    connections_.erase(it);
    if (connection.deadline) scheduler_.cancel(connection.deadline);
    disconnect(connection.socket, nullptr, this, nullptr);
    connection.socket->abort();
    connection.socket->deleteLater();
}

void LoopbackSignIn::finish(std::optional<std::string> callbackURL) {
    if (!callbackURL) {
        deliverError(std::make_exception_ptr(CancellationError()));
        return;
    }
    const auto request = callbackRequest(*callbackURL, port_);
    if (!request) {
        deliverError(std::make_exception_ptr(KelvoError(kInvalidCallback)));
        return;
    }
    if (auto code = callbackCode(*request, port_, expectedState_)) {
        deliverCode(std::move(*code));
        return;
    }
    const auto items = callbackItems(*request, port_, expectedState_);
    deliverError(std::make_exception_ptr(KelvoError(items && items->contains("error") ? kDeclined : kInvalidCallback)));
}

// The first outcome takes the result; the waiting task resumes from the event loop, never
// inside the socket or browser callback that produced the outcome.
void LoopbackSignIn::deliverCode(std::string code) {
    if (!result_) return;
    auto result = std::move(*result_);
    result_.reset();
    postToMainThread([result, code = std::move(code)]() mutable { result.resolve(Outcome{std::move(code), nullptr}); });
}

void LoopbackSignIn::deliverError(std::exception_ptr error) {
    if (!result_) return;
    auto result = std::move(*result_);
    result_.reset();
    postToMainThread([result, error]() mutable { result.resolve(Outcome{{}, error}); });
}

std::optional<std::map<std::string, std::string>> LoopbackSignIn::callbackItems(std::string_view request,
                                                                                std::uint16_t port,
                                                                                std::string_view expectedState) {
    const auto lines = linesOf(request);
    const auto requestLine = splitSpaces(lines.front());
    if (requestLine.size() != 3 || requestLine[0] != "GET" || requestLine[2] != "HTTP/1.1") return std::nullopt;

    std::vector<std::string_view> hosts;
    for (const auto line : lines) {
        if (startsWithHostHeader(line)) hosts.push_back(trimSpacesAndTabs(line.substr(5)));
    }
    if (hosts.size() != 1 || hosts.front() != hostValue(port)) return std::nullopt;

    const auto target = URL::parse(requestLine[1]);
    if (!target || target->scheme() || target->host() || target->path() != kCallbackPath || target->fragment())
        return std::nullopt;
    const auto query = target->percentEncodedQuery();
    if (!query) return std::nullopt;

    std::map<std::string, std::string> items;
    for (const auto item : text::splitKeepingEmpty(*query, '&')) {
        const auto equals = item.find('=');
        const auto name = percentDecode(item.substr(0, equals));
        std::optional<std::string> value;
        if (equals != std::string_view::npos) {
            value = percentDecode(item.substr(equals + 1));
            if (!value) return std::nullopt;
        }
        if (!name) return std::nullopt;
        if (items.contains(*name)) return std::nullopt;
        items.emplace(*name, value.value_or(""));
        if (*name == "state" && (!value || *value != expectedState)) return std::nullopt;
    }
    if (!items.contains("state")) return std::nullopt;
    return items;
}

std::optional<std::string> LoopbackSignIn::callbackCode(std::string_view request, std::uint16_t port,
                                                        std::string_view expectedState) {
    const auto items = callbackItems(request, port, expectedState);
    if (!items || items->contains("error")) return std::nullopt;
    const auto code = items->find("code");
    if (code == items->end() || code->second.empty() || code->second.size() > kMaxCodeBytes) return std::nullopt;
    return code->second;
}

std::optional<std::string> LoopbackSignIn::callbackRequest(std::string_view url, std::uint16_t port) {
    const auto parsed = URL::parse(url);
    if (!parsed) return std::nullopt;
    if (parsed->scheme() != "http" || parsed->host() != "127.0.0.1" || parsed->port() != port) return std::nullopt;
    if (parsed->user() || parsed->password() || parsed->fragment()) return std::nullopt;
    if (parsed->percentEncodedPath() != kCallbackPath) return std::nullopt;
    std::string request = "GET " + parsed->percentEncodedPath();
    if (const auto query = parsed->percentEncodedQuery()) request += "?" + *query;
    request += " HTTP/1.1\r\nHost: " + hostValue(port) + "\r\n\r\n";
    return request;
}

}  // namespace kelvo
