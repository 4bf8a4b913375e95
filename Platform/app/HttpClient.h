// HTTP requests with streamed replies on Qt Network. The URL goes on the wire exactly as given
// (what is signed is what is sent), redirects are never followed (a 3xx is the reply), time-outs
// are inactivity time-outs on the injected scheduler, and an HTTP status is never an error: only
// a failure without a usable reply throws (PlatformError, Transport domain). A cancelled token
// aborts the transfer and the wait throws CancellationError.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "Platform/app/CancellationToken.h"
#include "Platform/app/SleepScheduler.h"
#include "Platform/core/Bytes.h"

class QNetworkAccessManager;

namespace kelvo {

struct HttpHeader {
    std::string name;
    std::string value;
    bool operator==(const HttpHeader&) const = default;
};

struct HttpRequest {
    std::string method = "GET";
    // Absolute http or https URL, percent-encoded exactly as it is to be sent.
    std::string url;
    // Sent in this order; a later header replaces an earlier one of the same name. A name or
    // value with a line break or NUL (or a name with a colon) is refused before sending.
    std::vector<HttpHeader> headers;
    std::optional<Bytes> body;
    // The request fails with transport::timedOut when no byte moves for this long while the
    // caller waits.
    std::chrono::nanoseconds timeout = std::chrono::seconds(60);
};

struct HttpResponse {
    int status = 0;
    std::vector<HttpHeader> headers;  // as received
    Bytes body;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// A reply body longer than the caller's limit.
class HttpBodyTooLarge : public std::exception {
public:
    const char* what() const noexcept override { return "The response body is too large."; }
};

namespace detail {
class HttpTransfer;
}

// A reply whose head has arrived; the body is read piece by piece. Destroying the stream
// aborts a transfer that has not ended.
class HttpResponseStream {
public:
    explicit HttpResponseStream(std::shared_ptr<detail::HttpTransfer> transfer);
    ~HttpResponseStream();
    HttpResponseStream(const HttpResponseStream&) = delete;
    HttpResponseStream& operator=(const HttpResponseStream&) = delete;

    int status() const { return head_.status; }
    // Status and headers; the body stays empty.
    const HttpResponse& head() const { return head_; }

    // The next bytes of the body (at most `maxBytes`), or nothing once the body has ended.
    // A connection that fails mid-body throws PlatformError.
    QCoro::Task<std::optional<Bytes>> read(CancellationToken token, std::size_t maxBytes = 64 * 1024);
    // Stops the transfer; later reads return nothing.
    void abort();

private:
    std::shared_ptr<detail::HttpTransfer> transfer_;
    HttpResponse head_;
};

class HttpClient {
public:
    // `manager` defaults to the process's shared one (NetworkAccess::shared()).
    explicit HttpClient(SleepScheduler& scheduler = SleepScheduler::system(), QNetworkAccessManager* manager = nullptr);

    // Sends the request and waits for the head of the reply. Throws std::invalid_argument for a
    // URL that cannot be sent exactly as written, PlatformError when no reply arrives.
    QCoro::Task<std::unique_ptr<HttpResponseStream>> open(HttpRequest request, CancellationToken token) const;

    // Sends the request and reads the whole body; throws HttpBodyTooLarge (and aborts) once the
    // body exceeds `maxBodyBytes`.
    QCoro::Task<HttpResponse> send(HttpRequest request, CancellationToken token,
                                   std::size_t maxBodyBytes = 16 * 1024 * 1024) const;

private:
    SleepScheduler* scheduler_;
    QNetworkAccessManager* manager_;
};

// The path and query that go on the request line for `url` ("/" for an empty path), exactly as
// written in the URL text. Nothing when the text is not an absolute http, https, ws or wss URL.
std::optional<std::string> requestTarget(std::string_view url);

}  // namespace kelvo
