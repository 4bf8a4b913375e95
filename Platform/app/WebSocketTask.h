// A WebSocket client connection on QWebSocket, shaped like the original's socket task: made
// for a URL and opened at once in the background; sends wait for the opening; incoming
// messages queue up until read, oldest first; cancel() closes it with a close code and fails
// every pending and later call. Failures are PlatformError values of the Transport domain.
// Main thread only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "Platform/app/CancellationToken.h"
#include "Platform/app/SleepScheduler.h"
#include "Platform/core/Bytes.h"

namespace kelvo {

struct WebSocketMessage {
    enum class Kind { Text, Binary };
    Kind kind = Kind::Text;
    Bytes data;  // a text message as its UTF-8 bytes

    bool operator==(const WebSocketMessage&) const = default;
};

namespace detail {
class WebSocketState;
}

class WebSocketTask {
public:
    static constexpr int goingAway = 1001;
    // Incoming messages larger than this fail the connection.
    static constexpr std::size_t maxMessageBytes = 1024 * 1024;

    // Opens a connection to `url` (ws or wss, sent exactly as written) with no extra header and
    // no subprotocol. An opening that has not completed within `openTimeout` (on the scheduler's
    // clock) fails with timedOut.
    // Throws std::invalid_argument for a URL that cannot be sent exactly as written.
    explicit WebSocketTask(const std::string& url, SleepScheduler& scheduler = SleepScheduler::system(),
                           std::chrono::nanoseconds openTimeout = std::chrono::seconds(60));
    // Closes the connection (close code 1001) if it is still up.
    ~WebSocketTask();
    WebSocketTask(const WebSocketTask&) = delete;
    WebSocketTask& operator=(const WebSocketTask&) = delete;

    // Waits until the connection is open, then sends one text message.
    QCoro::Task<> send(std::string text, CancellationToken token);
    // The next message. Messages that arrived earlier are returned first; after the peer has
    // closed, the queue is emptied before the failure is reported.
    QCoro::Task<WebSocketMessage> receive(CancellationToken token);

    // Closes the connection with `closeCode` (or drops an opening); pending and later calls fail
    // with transport::cancelled. A second call does nothing.
    void cancel(int closeCode = goingAway, const std::string& reason = {});

    bool isOpen() const;
    // The close code the peer sent, once it has closed.
    std::optional<int> peerCloseCode() const;

private:
    std::shared_ptr<detail::WebSocketState> state_;
};

}  // namespace kelvo
