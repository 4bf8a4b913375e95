#include "Platform/core/URL.h"

#include <gtest/gtest.h>

#include <ostream>

using kelvo::URL;
using kelvo::URLQueryItem;

namespace {

using Text = std::optional<std::string>;

// Every component the type reports, so one table row states a URL's whole reading.
struct Components {
    Text scheme{}, user{}, password{}, host{}, percentEncodedHost{};
    std::optional<int> port{};
    std::string path{}, percentEncodedPath{};
    Text query{}, percentEncodedQuery{}, fragment{};
    bool operator==(const Components&) const = default;
};

Components componentsOf(const URL& url) {
    return {url.scheme(),  url.user(), url.password(),           url.host(),  url.percentEncodedHost(),
            url.port(),    url.path(), url.percentEncodedPath(), url.query(), url.percentEncodedQuery(),
            url.fragment()};
}

std::ostream& operator<<(std::ostream& out, const Text& text) {
    return out << (text ? "\"" + *text + "\"" : "none");
}

void PrintTo(const Components& c, std::ostream* out) {
    *out << "{scheme " << c.scheme << ", user " << c.user << ", password " << c.password << ", host " << c.host
         << ", encodedHost " << c.percentEncodedHost << ", port " << (c.port ? std::to_string(*c.port) : "none")
         << ", path \"" << c.path << "\", encodedPath \"" << c.percentEncodedPath << "\", query " << c.query
         << ", encodedQuery " << c.percentEncodedQuery << ", fragment " << c.fragment << "}";
}

}  // namespace

namespace kelvo {
void PrintTo(const URLQueryItem& item, std::ostream* out) {
    *out << "{\"" << item.name << "\", " << (item.value ? "\"" + *item.value + "\"" : "none") << "}";
}
}  // namespace kelvo

TEST(URL, componentsAreReadFromTheTextAsWritten) {
    const std::string api = "https://Abc123XyZ.execute-api.us-west-2.amazonaws.com";
    struct Case {
        std::string text;
        Components expected;
    };
    const Case cases[] = {
        {api,
         {.scheme = "https",
          .host = "Abc123XyZ.execute-api.us-west-2.amazonaws.com",
          .percentEncodedHost = "Abc123XyZ.execute-api.us-west-2.amazonaws.com"}},
        {api + "/",
         {.scheme = "https",
          .host = "Abc123XyZ.execute-api.us-west-2.amazonaws.com",
          .percentEncodedHost = "Abc123XyZ.execute-api.us-west-2.amazonaws.com",
          .path = "/",
          .percentEncodedPath = "/"}},
        // An empty host is present and empty; the path follows it.
        {"https:///linux/appcast.xml",
         {.scheme = "https",
          .host = "",
          .percentEncodedHost = "",
          .path = "/linux/appcast.xml",
          .percentEncodedPath = "/linux/appcast.xml"}},
        // A bare "?" is an empty query, a bare "#" an empty fragment; neither is absent.
        {"https://h.example?",
         {.scheme = "https",
          .host = "h.example",
          .percentEncodedHost = "h.example",
          .query = "",
          .percentEncodedQuery = ""}},
        {"https://h.example/#",
         {.scheme = "https",
          .host = "h.example",
          .percentEncodedHost = "h.example",
          .path = "/",
          .percentEncodedPath = "/",
          .fragment = ""}},
        {"https://user:p%40ss@h.example:443/a%20b/c?x=1+2&y=%26#frag%21",
         {.scheme = "https",
          .user = "user",
          .password = "p@ss",
          .host = "h.example",
          .percentEncodedHost = "h.example",
          .port = 443,
          .path = "/a b/c",
          .percentEncodedPath = "/a%20b/c",
          .query = "x=1+2&y=&",
          .percentEncodedQuery = "x=1+2&y=%26",
          .fragment = "frag!"}},
        // "@" alone writes an empty user; a password needs the colon.
        {"https://@h.example/",
         {.scheme = "https",
          .user = "",
          .host = "h.example",
          .percentEncodedHost = "h.example",
          .path = "/",
          .percentEncodedPath = "/"}},
        {"https://:pw@h.example",
         {.scheme = "https", .user = "", .password = "pw", .host = "h.example", .percentEncodedHost = "h.example"}},
        // "host:" without digits has no port.
        {"https://h.example:/x",
         {.scheme = "https",
          .host = "h.example",
          .percentEncodedHost = "h.example",
          .path = "/x",
          .percentEncodedPath = "/x"}},
        {"https://[2001:DB8::1]:8443/x",
         {.scheme = "https",
          .host = "2001:DB8::1",
          .percentEncodedHost = "[2001:DB8::1]",
          .port = 8443,
          .path = "/x",
          .percentEncodedPath = "/x"}},
        {"HTTPS://H%41st.example//twice/",
         {.scheme = "HTTPS",
          .host = "HAst.example",
          .percentEncodedHost = "H%41st.example",
          .path = "//twice/",
          .percentEncodedPath = "//twice/"}},
        {"brindlevpn://pair?payload=%7B%22a%22%3A1%7D",
         {.scheme = "brindlevpn",
          .host = "pair",
          .percentEncodedHost = "pair",
          .query = "payload={\"a\":1}",
          .percentEncodedQuery = "payload=%7B%22a%22%3A1%7D"}},
        {"brindlevpn:pair?x",
         {.scheme = "brindlevpn",
          .path = "pair",
          .percentEncodedPath = "pair",
          .query = "x",
          .percentEncodedQuery = "x"}},
        // An empty authority: the host is present and empty.
        {"file:///etc/passwd",
         {.scheme = "file",
          .host = "",
          .percentEncodedHost = "",
          .path = "/etc/passwd",
          .percentEncodedPath = "/etc/passwd"}},
        {"s://u@/x",
         {.scheme = "s", .user = "u", .host = "", .percentEncodedHost = "", .path = "/x", .percentEncodedPath = "/x"}},
        {"/relative/p%2Fth?q#f",
         {.path = "/relative/p/th",
          .percentEncodedPath = "/relative/p%2Fth",
          .query = "q",
          .percentEncodedQuery = "q",
          .fragment = "f"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = URL::parse(c.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->string(), c.text);
        EXPECT_EQ(componentsOf(*url), c.expected);
    }
}

TEST(URL, textsThatAreNotURLsAreRefused) {
    const std::string cases[] = {
        "",
        " ",
        " https://h.example",
        "https://h.example/ ",
        "https://h.example/a b",
        "https://h example/",
        "https://h.example/\n",
        "https://h.example/%",
        "https://h.example/%4",
        "https://h.example/?q=%zz",
        "https://h.example/{x}",
        "https://h.example/a\\b",
        "https://h.example/\xC3\xA9",
        "https://h.example/#a#b",
        "https://h.example:port/",
        "https://h.example:70000/",
        "https://[::1/",
        std::string("https://h.example/\0", 19),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(URL::parse(text).has_value());
    }
}

TEST(URL, queryItemsTellMissingValuesFromEmptyOnesAndKeepPlus) {
    struct Case {
        std::string text;
        std::optional<std::vector<URLQueryItem>> expected;
    };
    const Case cases[] = {
        {"x://h", std::nullopt},
        {"x://h?", std::vector<URLQueryItem>{}},
        {"x://h?payload", std::vector<URLQueryItem>{{"payload", std::nullopt}}},
        {"x://h?payload=", std::vector<URLQueryItem>{{"payload", ""}}},
        {"x://h?a=1+2&b=%2B%20c", std::vector<URLQueryItem>{{"a", "1+2"}, {"b", "+ c"}}},
        {"x://h?a=b=c", std::vector<URLQueryItem>{{"a", "b=c"}}},
        {"x://h?a&&b", std::vector<URLQueryItem>{{"a", std::nullopt}, {"", std::nullopt}, {"b", std::nullopt}}},
        {"x://h?a=1&", std::vector<URLQueryItem>{{"a", "1"}, {"", std::nullopt}}},
        {"x://h?p%61yload=%7B%22k%22%3A%22v%22%7D#f", std::vector<URLQueryItem>{{"payload", "{\"k\":\"v\"}"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = URL::parse(c.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->queryItems(), c.expected);
    }
}

TEST(URL, equalityIsTheSameText) {
    auto url = [](const char* text) { return URL::parse(text).value(); };
    EXPECT_EQ(url("https://h.example"), url("https://h.example"));
    EXPECT_NE(url("https://h.example"), url("https://H.example"));
    EXPECT_NE(url("https://h.example"), url("https://h.example/"));
}

TEST(URL, appendingPathComponentGoesBeforeQueryAndFragment) {
    const std::string api = "https://abc123.execute-api.us-west-2.amazonaws.com";
    struct Case {
        std::string base, component, expected;
    };
    const Case cases[] = {
        {api, "api/window", api + "/api/window"},
        {api + "/", "api/window", api + "/api/window"},
        {"https://h.example/base?x=1#f", "api/window", "https://h.example/base/api/window?x=1#f"},
        {"https://h.example?x", "a", "https://h.example/a?x"},
        {"https://h.example#f", "a", "https://h.example/a#f"},
        {"https://h.example/dir/", "a b%?#", "https://h.example/dir/a%20b%25%3F%23"},
        {"https://h.example:8443/", "v1:x@y", "https://h.example:8443/v1:x@y"},
        {"brindlevpn://pair?payload=%7B%7D", "x", "brindlevpn://pair/x?payload=%7B%7D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " + " + c.component);
        auto appended = URL::parse(c.base).value().appendingPathComponent(c.component);
        EXPECT_EQ(appended.string(), c.expected);
        EXPECT_EQ(appended.query(), URL::parse(c.base)->query());
        EXPECT_EQ(appended.fragment(), URL::parse(c.base)->fragment());
    }
    EXPECT_EQ(URL::parse(api)->appendingPathComponent("api/window").path(), "/api/window");
}

TEST(URL, percentDecodingRefusesBadEscapesAndKeepsPlus) {
    struct Case {
        std::string text;
        Text expected;
    };
    const Case cases[] = {
        {"", ""},
        {"a%20b+c", "a b+c"},
        {"%41%6a%2f", "Aj/"},
        {"%", std::nullopt},
        {"%4", std::nullopt},
        {"%g0", std::nullopt},
        {"a%2", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kelvo::percentDecode(c.text), c.expected);
    }
}

TEST(URL, percentEncodingKeepsOnlyUnreservedAndRequestedCharacters) {
    EXPECT_EQ(kelvo::percentEncode("a b/+~-._"), "a%20b%2F%2B~-._");
    EXPECT_EQ(kelvo::percentEncode("a b/+", "/+"), "a%20b/+");
    EXPECT_EQ(kelvo::percentEncode("\xFF"), "%FF");

    std::string everyByte;
    for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
    EXPECT_EQ(kelvo::percentEncode(everyByte).size(), 66u + (256u - 66u) * 3u);
    EXPECT_EQ(kelvo::percentDecode(kelvo::percentEncode(everyByte)), everyByte);
}
