// The one HTTP client of every request that is not a signed control request: the setup
// service, the installer worker, installations' pairing windows, the AWS sign-in service and the
// AWS-hosted MCP server. One call sends one GET, or one POST with a JSON or form body, and returns
// the reply's JSON object with the response head. Replies are read as a stream of at most
// 2,097,152 bytes; an event stream ends the request as soon as the event answering it has
// arrived. Every request is written to the setup log by its label (never its URL, body or
// headers), and HTTP failures become finished sentences for the user. Redirects are never
// followed: a 3xx is a failed reply.
//
// Runs on the Qt main thread like the rest of the application's logic; any number of requests
// may be in flight. There are no retries and no state between requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "Platform/app/CancellationToken.h"
#include "Platform/app/HttpClient.h"
#include "Platform/app/SleepScheduler.h"
#include "Platform/core/URL.h"

class QNetworkAccessManager;

namespace kelvo {

// A successful reply: its JSON object and the response head (status and headers; the body is
// left empty). The MCP session reads its session header from the head.
struct SetupReply {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    HttpResponse response;
};

class InstallTransport {
public:
    // A success body larger than this fails with "Setup response is too large.".
    static constexpr std::size_t maxReplyBytes = 2'097'152;
    // A failure body larger than this is treated as empty.
    static constexpr std::size_t maxFailureBodyBytes = 8'192;
    // Inactivity time-out of one request.
    static constexpr std::chrono::seconds requestTimeout{60};

    // The process-wide instance on the system clock and the shared network access; every caller
    // in the application uses it.
    static InstallTransport& shared();

    // Tests make their own on a virtual scheduler.
    explicit InstallTransport(SleepScheduler& scheduler = SleepScheduler::system(),
                              QNetworkAccessManager* manager = nullptr);

    // Sends one request and returns the reply object with the response head.
    //  - `body`: a JSON object. Present: POST with it as JSON (sorted keys, "/" escaped), or as an
    //    application/x-www-form-urlencoded form when `form` is set (text values; any other value
    //    is written as its name alone). Absent: GET.
    //  - `bearer`: sent as "Authorization: Bearer <bearer>".
    //  - `headers`: protocol headers; each replaces a default header of the same name (any case)
    //    except "Content-Type", which the body decides.
    // Throws: KelvoError with a finished sentence (HTTP failures, oversized or non-object replies),
    // InstallerUnavailable (403 from the installer worker's "/status"), json::JsonError (a body that
    // cannot be written, or a reply that is not JSON), PlatformError (no reply, or the connection
    // failed while reading), CancellationError (the token was cancelled; the request is aborted),
    // std::invalid_argument (a URL or header that cannot be sent exactly as given).
    QCoro::Task<SetupReply> sendSetupRequest(URL url, std::optional<nlohmann::ordered_json> body = std::nullopt,
                                             std::optional<std::string> bearer = std::nullopt,
                                             std::vector<HttpHeader> headers = {}, bool form = false,
                                             CancellationToken token = {}) const;

    // --- labels and failure sentences (pure) ---

    // The short name of what a request does: written in the log lines and at the start of the
    // fallback failure sentence.
    static std::string requestLabel(const URL& url);
    // The sentence for a failure the setup service or the installer worker explains in its reply;
    // nothing when it does not.
    static std::optional<std::string> setupFailureMessage(const URL& url, int status, std::string_view body);
    // The sentence for any other failed status.
    static std::string httpFailureMessage(const URL& url, int status);

    // --- reply reading (pure; public for tests) ---

    // The newest event of a server-sent event stream whose data is a non-empty JSON object with
    // the key "id"; nothing when no event has one.
    static std::optional<nlohmann::ordered_json> eventStreamObject(std::string_view bytes);
    // The request body bytes as sent.
    static std::string jsonBody(const nlohmann::ordered_json& body);
    static std::string formBody(const nlohmann::ordered_json& body);

private:
    HttpClient http_;
};

}  // namespace kelvo
