// The live-status channel of AWSControlClient: a ticket from the control API, a WebSocket to the
// ticket's endpoint, one snapshot per read under a time limit. A generation number, renewed by
// every stop, keeps work that began before a stop from touching the channel after it.
#include <stdexcept>

#include "KelvoMac/api/AWSControlClient.h"
#include "Platform/app/MainThread.h"
#include "Platform/app/TransportError.h"
#include "Platform/core/Errors.h"

namespace kelvo {
namespace {

constexpr std::string_view subscribeMessage = R"({"action":"subscribe"})";
constexpr std::string_view awsPublicDomain = "amazonaws.com";

bool isASCIIHex(std::string_view text) {
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

KelvoError invalidEndpoint() {
    return KelvoError("Invalid live status endpoint.");
}

}  // namespace

void AWSControlClient::stopLiveUpdates() {
    ++socketGeneration_;
    // The fields are cleared before anything is cancelled: a cancellation may resume waiting
    // work at once, and that work must find the channel already closed.
    auto opening = std::exchange(openingTask_, {});
    auto socket = std::exchange(socket_, nullptr);
    if (opening) opening.cancel();
    if (socket) socket->cancel(WebSocketTask::goingAway);
}

QCoro::Task<> AWSControlClient::startLiveUpdates(CancellationToken token) {
    auto self = shared_from_this();
    if (socket_ && !openingTask_) co_return;
    (void)co_await openLiveChannel(token);
}

QCoro::Task<ServerSession> AWSControlClient::refreshLiveStatus(CancellationToken token) {
    auto self = shared_from_this();
    const auto generation = socketGeneration_;
    try {
        if (socket_ && !openingTask_) co_return co_await nextLiveUpdate(socket_, updateLimit, token);
        auto first = co_await openLiveChannel(token);
        if (first) co_return std::move(*first);
        if (socket_) co_return co_await nextLiveUpdate(socket_, updateLimit, token);
        co_return co_await currentSession(token);
    } catch (...) {
        if (socketGeneration_ == generation) stopLiveUpdates();
        throw;
    }
}

QCoro::Task<std::optional<ServerSession>> AWSControlClient::openLiveChannel(CancellationToken) {
    auto self = shared_from_this();
    // A caller's cancellation neither cancels the shared opening nor ends its wait for it: the
    // opening is bounded by its own time limits and by stopLiveUpdates().
    if (openingTask_) co_return co_await openingTask_.value();

    const auto generation = socketGeneration_;
    auto opening = startTask([self](CancellationToken own) { return self->connectLiveChannel(std::move(own)); });
    openingTask_ = opening;
    std::optional<ServerSession> result;
    try {
        result = co_await opening.value();
    } catch (...) {
        if (socketGeneration_ == generation) openingTask_ = {};
        throw;
    }
    if (socketGeneration_ == generation) openingTask_ = {};
    co_return result;
}

QCoro::Task<std::optional<ServerSession>> AWSControlClient::connectLiveChannel(CancellationToken token) {
    auto self = shared_from_this();
    if (liveSupported_ == false) co_return std::nullopt;
    const auto generation = socketGeneration_;

    auto response = co_await sendControlRequest("POST", "events/ticket", std::nullopt, std::nullopt, token);
    if (socketGeneration_ != generation || token.isCancelled()) throw CancellationError();
    if (response.status == 404) {
        liveSupported_ = false;
        co_return std::nullopt;
    }
    validateControlResponse(response, false);
    const auto ticket = Ticket::decode(toString(response.body));
    const auto url = liveSocketURL(ticket);

    std::shared_ptr<WebSocketTask> socket;
    try {
        socket = std::make_shared<WebSocketTask>(url, *scheduler_);
    } catch (const std::invalid_argument&) {
        throw invalidEndpoint();  // passed the checks, but the socket layer cannot open it as written
    }
    socket_ = socket;

    std::optional<ServerSession> first;
    try {
        co_await socket->send(std::string(subscribeMessage), token);
        first = co_await nextLiveUpdate(socket, firstUpdateLimit, token);
    } catch (...) {
        if (socketGeneration_ == generation) stopLiveUpdates();
        throw;
    }
    if (socketGeneration_ != generation || token.isCancelled()) throw CancellationError();
    liveSupported_ = true;
    co_return first;
}

std::string AWSControlClient::liveSocketURL(const Ticket& ticket) const {
    const auto& url = ticket.url;
    const auto suffix = ".execute-api." + configuration_.region + "." + std::string(awsPublicDomain);
    const auto host = url.host();
    if (url.scheme() != "wss") throw invalidEndpoint();
    if (!host || !host->ends_with(suffix)) throw invalidEndpoint();
    if (url.user() || url.password()) throw invalidEndpoint();
    if (url.port() || url.query() || url.fragment()) throw invalidEndpoint();
    if (ticket.ticket.size() != 64 || !isASCIIHex(ticket.ticket)) throw invalidEndpoint();
    // The URL has no query and no fragment: the one query item goes at its end.
    return url.string() + "?ticket=" + ticket.ticket;
}

QCoro::Task<ServerSession> AWSControlClient::nextLiveUpdate(std::shared_ptr<WebSocketTask> socket,
                                                            Clock::Duration limit, CancellationToken token) {
    auto self = shared_from_this();
    std::weak_ptr<WebSocketTask> weak = socket;
    ScopedTimer watchdog(*scheduler_);
    watchdog.start(limit, [weak] {
        if (auto s = weak.lock()) s->cancel(WebSocketTask::goingAway);
    });
    // Closing the socket may resume its waiting reader at once; that must not happen inside the
    // canceller's own call.
    auto closeOnCancel = token.onCancel([weak] {
        postToMainThread([weak] {
            if (auto s = weak.lock()) s->cancel(WebSocketTask::goingAway);
        });
    });
    co_return co_await receiveLiveUpdate(std::move(socket), token);
}

QCoro::Task<ServerSession> AWSControlClient::receiveLiveUpdate(std::shared_ptr<WebSocketTask> socket,
                                                               CancellationToken token) {
    const auto message = co_await socket->receive(token);
    auto update = Update::decode(toString(message.data));
    if (update.type != "session") throw transportError(transport::cannotParseResponse);
    co_return std::move(update.session);
}

}  // namespace kelvo
