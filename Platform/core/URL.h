// A URL that keeps its exact text. Components are ranges into the original text, parsed by
// liburiparser (RFC 3986): the host keeps its case, an empty query ("?") is told apart from no
// query, a query item without "=" from one with an empty value, and "+" stays a plus sign.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

struct URLQueryItem {
    std::string name;                  // percent-decoded
    std::optional<std::string> value;  // percent-decoded; nullopt for "name" without "="
    bool operator==(const URLQueryItem&) const = default;
};

class URL {
public:
    // Parses a URI reference (absolute or relative). Returns nullopt when the text is not one:
    // empty text, spaces or other characters RFC 3986 does not allow, bad percent escapes.
    static std::optional<URL> parse(std::string_view text);

    // The exact text the URL was made from.
    const std::string& string() const { return text_; }

    std::optional<std::string> scheme() const;                    // as written
    std::optional<std::string> user() const;                      // percent-decoded
    std::optional<std::string> password() const;                  // percent-decoded
    std::optional<std::string> host() const;                      // percent-decoded, case kept; IPv6 without brackets
    std::optional<std::string> percentEncodedHost() const;        // as written
    std::optional<int> port() const;                              // present when written, 443 included
    std::string path() const;                                     // percent-decoded; "" when empty
    std::string percentEncodedPath() const;                       // as written
    std::optional<std::string> query() const;                     // percent-decoded; "" for a bare "?"
    std::optional<std::string> percentEncodedQuery() const;       // as written, without "?"
    std::optional<std::string> fragment() const;                  // percent-decoded
    std::optional<std::vector<URLQueryItem>> queryItems() const;  // nullopt when there is no query

    // Appends one path component: a "/" goes between the path and it unless the path already
    // ends with one. The component is percent-encoded as a path segment ("api/window" keeps its "/").
    URL appendingPathComponent(std::string_view component) const;

    bool operator==(const URL& other) const { return text_ == other.text_; }

private:
    struct Range {
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    URL() = default;
    std::optional<std::string> slice(const std::optional<Range>& range) const;

    std::string text_;
    std::optional<Range> scheme_, user_, password_, host_, port_, query_, fragment_;
    Range path_;
    bool hostIsIPv6_ = false;
};

// Percent-decoding without treating "+" as a space. Returns nullopt for a bad escape.
std::optional<std::string> percentDecode(std::string_view text);
// Percent-encodes every byte outside the unreserved set and `keep`.
std::string percentEncode(std::string_view text, std::string_view keep = {});

}  // namespace kelvo
