#include "KelvoMac/aws/InstallTransport.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "KelvoCore/TextRules.h"
#include "KelvoMac/aws/InstallationLogger.h"
#include "KelvoMac/aws/InstallerUnavailable.h"
#include "KelvoMac/aws/SetupHosts.h"
#include "KelvoMac/connection/ForegroundOperation.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {

namespace {

using json::Json;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Sets a header, replacing one of the same name (any case) where it stands.
void setHeader(std::vector<HttpHeader>& headers, std::string name, std::string value) {
    for (auto& header : headers) {
        if (equalsIgnoringCase(header.name, name)) {
            header = {std::move(name), std::move(value)};
            return;
        }
    }
    headers.push_back({std::move(name), std::move(value)});
}

bool isHTTPScheme(const URL& url) {
    const auto scheme = url.scheme();
    return scheme && (equalsIgnoringCase(*scheme, "http") || equalsIgnoringCase(*scheme, "https"));
}

// The events of an event stream are the pieces of its text between blank lines, after CR LF has
// become LF. The scanner works on the raw bytes (CR and LF are never part of a repaired UTF-8
// sequence), finds the separators left to right as a text split would, and reports the complete
// pieces found from `from` on and where the unfinished last piece begins.
struct EventSplit {
    std::vector<std::pair<std::size_t, std::size_t>> events;  // [begin, end) of each complete piece
    std::size_t rest = 0;                                     // start of the piece after the last separator
};

EventSplit splitEvents(std::string_view raw, std::size_t from) {
    EventSplit split;
    std::size_t pieceStart = from;
    std::size_t lineFeedStart = 0;
    bool afterLineFeed = false;
    for (std::size_t i = from; i < raw.size();) {
        std::size_t length = 1;
        bool lineFeed = raw[i] == '\n';
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
            lineFeed = true;
            length = 2;
        }
        if (!lineFeed) {
            afterLineFeed = false;
        } else if (afterLineFeed) {
            split.events.emplace_back(pieceStart, lineFeedStart);
            pieceStart = i + length;
            afterLineFeed = false;
        } else {
            afterLineFeed = true;
            lineFeedStart = i;
        }
        i += length;
    }
    split.rest = pieceStart;
    return split;
}

// One event's object: its "data:" values joined by LF, when they parse to a non-empty object
// with the key "id".
std::optional<Json> eventObject(std::string_view raw) {
    auto text = text::utf8Repaired(raw);
    std::string data;
    bool first = true;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);  // CR LF is LF
        if (line.starts_with("data:")) {
            line.remove_prefix(5);
            const auto begin = line.find_first_not_of(" \t");
            line = begin == std::string_view::npos ? std::string_view() : line.substr(begin);
            line = line.substr(0, line.find_last_not_of(" \t") + 1);
            if (!first) data += '\n';
            data += line;
            first = false;
        }
        start = end + 1;
    }
    if (first) return std::nullopt;
    try {
        auto value = json::parse(data);
        if (value.is_object() && !value.empty() && value.contains("id")) return value;
    } catch (const json::JsonError&) {
    }
    return std::nullopt;
}

std::optional<std::string> textId(const Json& object) {
    const auto id = object.find("id");
    if (id == object.end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

bool endsWithBlankLine(std::string_view buffer) {
    return buffer.ends_with("\n\n") || buffer.ends_with("\r\n\r\n");
}

// What the event reader has learnt of a stream so far: the events are read once each.
class EventStreamReader {
public:
    // Called when the buffer ends with a blank line: the newest event with an "id" in the whole
    // buffer, if any.
    const std::optional<Json>& update(std::string_view buffer) {
        auto split = splitEvents(buffer, scanned_);
        for (auto it = split.events.rbegin(); it != split.events.rend(); ++it) {
            if (auto object = eventObject(buffer.substr(it->first, it->second - it->first))) {
                newest_ = std::move(object);
                break;
            }
        }
        scanned_ = split.rest;
        return newest_;
    }

private:
    std::size_t scanned_ = 0;
    std::optional<Json> newest_;
};

// The whole success body once the server closed it.
Json finalObject(const std::string& body) {
    if (body.empty()) return Json::object();
    if (auto object = InstallTransport::eventStreamObject(body)) return std::move(*object);
    auto value = json::parse(body);
    if (value.is_object()) return value;
    if (!value.is_array())
        throw json::JsonError(json::JsonError::Kind::Malformed, "", "The top level is not an array or an object.");
    throw KelvoError("Invalid setup response.");
}

}  // namespace

InstallTransport& InstallTransport::shared() {
    static InstallTransport instance;
    return instance;
}

InstallTransport::InstallTransport(SleepScheduler& scheduler, QNetworkAccessManager* manager)
    : http_(scheduler, manager) {}

std::optional<Json> InstallTransport::eventStreamObject(std::string_view bytes) {
    auto split = splitEvents(bytes, 0);
    if (auto last = eventObject(bytes.substr(split.rest))) return last;
    for (auto it = split.events.rbegin(); it != split.events.rend(); ++it)
        if (auto object = eventObject(bytes.substr(it->first, it->second - it->first))) return object;
    return std::nullopt;
}

std::string InstallTransport::jsonBody(const Json& body) {
    if (!body.is_object()) throw std::invalid_argument("A setup request body is a JSON object.");
    return json::write(body, {.sortedKeys = true, .escapeSlashes = true});
}

std::string InstallTransport::formBody(const Json& body) {
    if (!body.is_object()) throw std::invalid_argument("A setup request body is a JSON object.");
    // Only unreserved characters stay as they are, so "+" (read as a space by form decoders) is
    // always sent as "%2B".
    std::string out;
    for (const auto& [name, value] : body.items()) {
        if (!out.empty()) out += '&';
        out += percentEncode(name);
        if (value.is_string()) out += '=' + percentEncode(value.get_ref<const std::string&>());
    }
    return out;
}

QCoro::Task<SetupReply> InstallTransport::sendSetupRequest(URL url, std::optional<Json> body,
                                                           std::optional<std::string> bearer,
                                                           std::vector<HttpHeader> headers, bool form,
                                                           CancellationToken token) const {
    // Held until the request ends, whichever way.
    [[maybe_unused]] const ForegroundOperation foreground;
    const auto label = requestLabel(url);
    installationLogger().notice("Request started: " + label);

    HttpRequest request;
    request.url = url.string();
    request.timeout = requestTimeout;
    setHeader(request.headers, "Accept", "application/json, text/event-stream");
    if (bearer) setHeader(request.headers, "Authorization", "Bearer " + *bearer);
    for (auto& header : headers) setHeader(request.headers, std::move(header.name), std::move(header.value));
    std::optional<std::string> requestId;
    if (body) {
        request.method = "POST";
        request.body = toBytes(form ? formBody(*body) : jsonBody(*body));
        setHeader(request.headers, "Content-Type", form ? "application/x-www-form-urlencoded" : "application/json");
        requestId = textId(*body);
    }
    // Only HTTP replies are read; any other scheme is never fetched.
    if (!isHTTPScheme(url)) throw KelvoError("Couldn’t read the setup response. Try again.");

    std::unique_ptr<HttpResponseStream> stream;
    try {
        stream = co_await http_.open(std::move(request), token);
    } catch (const PlatformError& error) {
        installationLogger().error("Transport failed: " + label + ", code " + std::to_string(error.code()));
        throw;
    } catch (const CancellationError&) {
        installationLogger().error("Transport failed: " + label + ", code " + std::to_string(transport::cancelled));
        throw;
    }

    const int status = stream->status();
    installationLogger().notice("Response: " + label + ", HTTP " + std::to_string(status));

    if (status == 403 && SetupHosts::isWorkerURL(url) && url.path() == "/status") {
        stream->abort();
        throw InstallerUnavailable();
    }

    if (status < 200 || status > 299) {
        std::string failureBody;
        while (auto bytes = co_await stream->read(token)) {
            failureBody.append(bytes->begin(), bytes->end());
            if (failureBody.size() > maxFailureBodyBytes) {
                // Too long to be an explanation: treated as no body at all.
                stream->abort();
                failureBody.clear();
                break;
            }
        }
        auto message = setupFailureMessage(url, status, failureBody);
        throw KelvoError(message ? *message : httpFailureMessage(url, status));
    }

    SetupReply reply;
    reply.response = stream->head();
    const auto contentType = reply.response.header("Content-Type");
    const bool eventStream = contentType && contentType->find("text/event-stream") != std::string::npos;
    EventStreamReader events;
    std::string buffer;
    while (auto bytes = co_await stream->read(token)) {
        for (const auto byte : *bytes) {
            buffer.push_back(static_cast<char>(byte));
            if (buffer.size() > maxReplyBytes) {
                stream->abort();
                throw KelvoError("Setup response is too large.");
            }
            if (!eventStream || !endsWithBlankLine(buffer)) continue;
            const auto& newest = events.update(buffer);
            if (newest && textId(*newest) == requestId) {
                // The answer is here: the server may keep the stream open, nothing more is read.
                stream->abort();
                reply.object = *newest;
                co_return reply;
            }
        }
    }
    reply.object = finalObject(buffer);
    co_return reply;
}

}  // namespace kelvo
