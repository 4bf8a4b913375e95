#include "Platform/core/URL.h"

#include <uriparser/Uri.h>

#include <charconv>
#include <stdexcept>

namespace kelvo {

namespace {

// Frees the parser's component lists however parse() leaves.
struct ParsedUri {
    UriUriA uri{};
    ~ParsedUri() { uriFreeUriMembersA(&uri); }
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The characters a path segment may hold besides the unreserved ones (RFC 3986 pchar), and "/"
// so that a component such as "api/window" adds two segments.
constexpr std::string_view pathKeep = "/!$&'()*+,;=:@";

// The largest port a socket can use; a longer digit string is not taken as a URL.
constexpr int maxPort = 65535;

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hexValue(text[i + 1]);
        int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string percentEncode(std::string_view text, std::string_view keep) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (isUnreserved(byte) || keep.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        }
    }
    return out;
}

std::optional<URL> URL::parse(std::string_view text) {
    if (text.empty()) return std::nullopt;

    ParsedUri parsed;
    const char* errorPos = nullptr;
    const char* first = text.data();
    if (uriParseSingleUriExA(&parsed.uri, first, first + text.size(), &errorPos) != URI_SUCCESS) return std::nullopt;

    URL url;
    url.text_ = std::string(text);
    const UriUriA& uri = parsed.uri;
    const char* last = first + text.size();
    auto rangeOf = [first, last](const UriTextRangeA& range) -> std::optional<Range> {
        if (range.first == nullptr) return std::nullopt;
        // uriparser points an empty component at a static empty string outside the text.
        if (range.first < first || range.first > last || range.afterLast < range.first || range.afterLast > last)
            return std::nullopt;
        return Range{static_cast<std::size_t>(range.first - first), static_cast<std::size_t>(range.afterLast - first)};
    };

    url.scheme_ = rangeOf(uri.scheme);
    url.query_ = rangeOf(uri.query);
    url.fragment_ = rangeOf(uri.fragment);

    // The path runs from the end of the authority (or of "scheme:") to "?" or "#".
    std::size_t pathBegin = url.scheme_ ? url.scheme_->end + 1 : 0;
    auto hostRange = rangeOf(uri.hostText);
    if (!hostRange && uri.hostText.first != nullptr) {
        // An empty host ("https:///path"): it stands right after "//" and any user information.
        auto userInfo = rangeOf(uri.userInfo);
        const std::size_t at = userInfo ? userInfo->end + 1 : pathBegin + 2;
        if (at <= text.size()) hostRange = Range{at, at};
    }
    if (auto host = hostRange) {
        // An IP literal's range leaves out its brackets; keep them in the written host.
        url.hostIsIPv6_ = host->begin > 0 && text[host->begin - 1] == '[';
        if (url.hostIsIPv6_) {
            host->begin -= 1;
            host->end += 1;
        }
        url.host_ = host;
        pathBegin = host->end;
        if (auto userInfo = rangeOf(uri.userInfo)) {
            // "user:password"; the user ends at the first colon, the password is what follows it.
            auto colon = text.substr(userInfo->begin, userInfo->end - userInfo->begin).find(':');
            if (colon == std::string_view::npos) {
                url.user_ = userInfo;
            } else {
                url.user_ = Range{userInfo->begin, userInfo->begin + colon};
                url.password_ = Range{userInfo->begin + colon + 1, userInfo->end};
            }
        }
        if (auto port = rangeOf(uri.portText)) {
            pathBegin = port->end;
            // "host:" with no digits has no port.
            if (port->end > port->begin) {
                int value = 0;
                auto digits = text.substr(port->begin, port->end - port->begin);
                auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
                if (error != std::errc{} || end != digits.data() + digits.size() || value > maxPort) {
                    return std::nullopt;
                }
                url.port_ = port;
            }
        }
    }
    std::size_t pathEnd = text.size();
    if (url.query_) {
        pathEnd = url.query_->begin - 1;
    } else if (url.fragment_) {
        pathEnd = url.fragment_->begin - 1;
    }
    url.path_ = Range{pathBegin, pathEnd};
    return url;
}

std::optional<std::string> URL::slice(const std::optional<Range>& range) const {
    if (!range) return std::nullopt;
    return text_.substr(range->begin, range->end - range->begin);
}

std::optional<std::string> URL::scheme() const {
    return slice(scheme_);
}

std::optional<std::string> URL::user() const {
    if (!user_) return std::nullopt;
    return percentDecode(*slice(user_));
}

std::optional<std::string> URL::password() const {
    if (!password_) return std::nullopt;
    return percentDecode(*slice(password_));
}

std::optional<std::string> URL::host() const {
    auto written = slice(host_);
    if (!written) return std::nullopt;
    if (hostIsIPv6_) return written->substr(1, written->size() - 2);
    return percentDecode(*written);
}

std::optional<std::string> URL::percentEncodedHost() const {
    return slice(host_);
}

std::optional<int> URL::port() const {
    auto digits = slice(port_);
    if (!digits) return std::nullopt;
    int value = 0;
    std::from_chars(digits->data(), digits->data() + digits->size(), value);
    return value;
}

std::string URL::path() const {
    return percentDecode(percentEncodedPath()).value_or(std::string());
}

std::string URL::percentEncodedPath() const {
    return text_.substr(path_.begin, path_.end - path_.begin);
}

std::optional<std::string> URL::query() const {
    if (!query_) return std::nullopt;
    return percentDecode(*slice(query_));
}

std::optional<std::string> URL::percentEncodedQuery() const {
    return slice(query_);
}

std::optional<std::string> URL::fragment() const {
    if (!fragment_) return std::nullopt;
    return percentDecode(*slice(fragment_));
}

std::optional<std::vector<URLQueryItem>> URL::queryItems() const {
    auto query = slice(query_);
    if (!query) return std::nullopt;
    std::vector<URLQueryItem> items;
    if (query->empty()) return items;
    std::string_view rest = *query;
    while (true) {
        auto amp = rest.find('&');
        auto item = rest.substr(0, amp);
        auto eq = item.find('=');
        URLQueryItem decoded;
        // The parser has checked every escape, so decoding cannot fail here.
        decoded.name = percentDecode(item.substr(0, eq)).value_or(std::string());
        if (eq != std::string_view::npos) decoded.value = percentDecode(item.substr(eq + 1)).value_or(std::string());
        items.push_back(std::move(decoded));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return items;
}

URL URL::appendingPathComponent(std::string_view component) const {
    std::string text = text_.substr(0, path_.end);
    if (path_.end == path_.begin || text_[path_.end - 1] != '/') text += '/';
    text += percentEncode(component, pathKeep);
    text += text_.substr(path_.end);
    auto result = parse(text);
    // Inserting an encoded segment into a valid URL's path always gives a valid URL.
    if (!result) throw std::logic_error("appending a path component produced an invalid URL");
    return *result;
}

}  // namespace kelvo
