// The setup flows' text helpers and the transport's body writers and event-stream reader.
#include <gtest/gtest.h>

#include <QUrlQuery>
#include <cmath>
#include <limits>
#include <set>

#include "KelvoMac/aws/InstallTransport.h"
#include "KelvoMac/aws/SetupText.h"
#include "Platform/core/Json.h"

namespace kelvo {
namespace {

using json::Json;

TEST(SetupText, HashTextIsTheHexDigestOfTheUTF8Bytes) {
    EXPECT_EQ(hashText(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hashText("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hashText("é").size(), 64u);
    EXPECT_NE(hashText("é"), hashText("e"));
}

TEST(SetupText, JsonTextSortsKeysAndLeavesSlashesAlone) {
    const auto value = json::parse(R"({"b":{"z":1,"a":"https://x.test/a/b"},"a":[true,null,1.5]})");
    EXPECT_EQ(jsonText(value), R"({"a":[true,null,1.5],"b":{"a":"https://x.test/a/b","z":1}})");
    // Fragments are written as such.
    EXPECT_EQ(jsonText(Json("a/b")), R"("a/b")");
    EXPECT_EQ(jsonText(Json(42)), "42");
    EXPECT_EQ(jsonText(Json(false)), "false");
    EXPECT_EQ(jsonText(Json("line\nU+2028:\u2028")), "\"line\\nU+2028:\u2028\"");
    EXPECT_THROW(jsonText(Json(std::numeric_limits<double>::infinity())), json::JsonError);
}

TEST(SetupText, RandomTokensAre43Base64urlCharactersAndFresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const auto token = randomToken();
        ASSERT_EQ(token.size(), 43u);
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(SetupRequestBody, JsonBodiesSortKeysAndEscapeSlashes) {
    const auto body = json::parse(R"({"redirect_uris":["http://127.0.0.1:8080/oauth/callback"],"b":1,"a":"x"})");
    EXPECT_EQ(InstallTransport::jsonBody(body),
              R"({"a":"x","b":1,"redirect_uris":["http:\/\/127.0.0.1:8080\/oauth\/callback"]})");
    EXPECT_THROW(InstallTransport::jsonBody(Json::array()), std::invalid_argument);
    EXPECT_THROW(InstallTransport::jsonBody(Json{{"n", std::nan("")}}), json::JsonError);
}

TEST(SetupRequestBody, FormBodiesDecodeToTheSameValues) {
    Json body = Json::object();
    body["grant_type"] = "authorization_code";
    body["code"] = "a+b c/d=e&f%g?h#i";
    body["redirect_uri"] = "http://127.0.0.1:49152/oauth/callback";
    body["name+x"] = "ü";
    body["flag"] = true;  // not text: written as its name alone
    const auto text = InstallTransport::formBody(body);
    EXPECT_EQ(text.find('+'), std::string::npos);
    EXPECT_NE(text.find("a%2Bb"), std::string::npos);
    EXPECT_TRUE(text.ends_with("&flag"));

    // A standard form decoder recovers every name and value.
    auto form = QString::fromStdString(text);
    form.replace('+', ' ');
    const QUrlQuery query(form);
    const auto items = query.queryItems(QUrl::FullyDecoded);
    ASSERT_EQ(items.size(), 5);
    EXPECT_EQ(items[0], qMakePair(QStringLiteral("grant_type"), QStringLiteral("authorization_code")));
    EXPECT_EQ(items[1], qMakePair(QStringLiteral("code"), QStringLiteral("a+b c/d=e&f%g?h#i")));
    EXPECT_EQ(items[2],
              qMakePair(QStringLiteral("redirect_uri"), QStringLiteral("http://127.0.0.1:49152/oauth/callback")));
    EXPECT_EQ(items[3], qMakePair(QStringLiteral("name+x"), QStringLiteral("ü")));
    EXPECT_EQ(items[4].first, QStringLiteral("flag"));
}

TEST(EventStreamObject, TheNewestEventWithAnId) {
    struct Case {
        std::string name;
        std::string stream;
        std::optional<std::string> object;  // as JSON text
    };
    const Case cases[] = {
        {"one event", "data: {\"id\":\"1\",\"a\":1}\n\n", R"({"id":"1","a":1})"},
        {"the newest wins", "data: {\"id\":\"1\"}\n\ndata: {\"id\":\"2\"}\n\n", R"({"id":"2"})"},
        {"newest without id is skipped", "data: {\"id\":\"1\"}\n\ndata: {\"x\":2}\n\ndata: [1]\n\n", R"({"id":"1"})"},
        {"any id value", "data: {\"id\":null}\n\n", R"({"id":null})"},
        {"data over two lines", "event: message\ndata: {\"id\":\ndata: 7}\n\n", R"({"id":7})"},
        {"trimmed spaces and tabs", "data:\t {\"id\":\"t\"} \t\n\n", R"({"id":"t"})"},
        {"CR LF lines", "id: 4\r\nevent: message\r\ndata: {\"id\":\"c\"}\r\n\r\n", R"({"id":"c"})"},
        {"unfinished last event counts", "data: {\"id\":\"1\"}\n\ndata: {\"id\":\"2\"}", R"({"id":"2"})"},
        {"comments and other fields", ": keep-alive\n\nretry: 10\nid: 9\n\n", std::nullopt},
        {"data must start the line", " data: {\"id\":1}\n\n", std::nullopt},
        {"empty object", "data: {}\n\n", std::nullopt},
        {"not JSON", "data: {\"id\":\n\n", std::nullopt},
        {"fragment", "data: \"id\"\n\n", std::nullopt},
        {"plain JSON body", "{\"id\":\"1\"}", std::nullopt},
        {"invalid UTF-8 is repaired", "data: {\"id\":\"\xff\"}\n\n", "{\"id\":\"\xef\xbf\xbd\"}"},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto object = InstallTransport::eventStreamObject(c.stream);
        if (!c.object) {
            EXPECT_FALSE(object) << c.name;
            continue;
        }
        ASSERT_TRUE(object) << c.name;
        EXPECT_EQ(json::write(*object), *c.object) << c.name;
    }
}

}  // namespace
}  // namespace kelvo
