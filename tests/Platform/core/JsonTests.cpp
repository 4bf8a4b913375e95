#include "Platform/core/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

using kelvo::json::Json;
using kelvo::json::JsonError;
using kelvo::json::ObjectReader;
using kelvo::json::ObjectWriter;
using Kind = JsonError::Kind;

namespace {
Kind kindOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const JsonError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no JsonError";
    return Kind::InvalidValue;
}
}  // namespace

TEST(JsonReader, tellsAbsentNullAndWrongTypeApart) {
    const Json doc = kelvo::json::parse(R"({"s":"x","n":null,"i":3,"b":true,"f":1.5,"o":{"k":"v"},"a":[1]})");
    ObjectReader r(doc, "root");

    struct Case {
        const char* name;
        std::function<void()> read;
        Kind expected;
    };
    const Case cases[] = {
        {"absent string", [&] { r.string("missing"); }, Kind::KeyNotFound},
        {"null string", [&] { r.string("n"); }, Kind::ValueNotFound},
        {"integer as string", [&] { r.string("i"); }, Kind::TypeMismatch},
        {"string as integer", [&] { r.integer("s"); }, Kind::TypeMismatch},
        {"fraction as integer", [&] { r.integer("f"); }, Kind::OutOfRange},
        {"integer out of range", [&] { r.integer("i", 0, 2); }, Kind::OutOfRange},
        {"number as boolean", [&] { r.boolean("i"); }, Kind::TypeMismatch},
        {"string as object", [&] { r.object("s"); }, Kind::TypeMismatch},
        {"object as array", [&] { r.array("o"); }, Kind::TypeMismatch},
        {"optional of wrong type", [&] { r.optionalString("i"); }, Kind::TypeMismatch},
        {"optional boolean of a number", [&] { r.optionalBoolean("i"); }, Kind::TypeMismatch},
        {"nested absent", [&] { r.object("o").string("x"); }, Kind::KeyNotFound},
    };
    for (const auto& c : cases) EXPECT_EQ(kindOf(c.read), c.expected) << c.name;

    EXPECT_EQ(r.string("s"), "x");
    EXPECT_EQ(r.optionalString("missing"), std::nullopt);
    EXPECT_EQ(r.optionalString("n"), std::nullopt);
    EXPECT_EQ(r.integer("i"), 3);
    EXPECT_EQ(r.number("i"), 3.0);
    EXPECT_EQ(r.boolean("b"), true);
    EXPECT_TRUE(r.contains("n"));
    EXPECT_TRUE(r.isNull("n"));
    EXPECT_FALSE(r.contains("missing"));
}

TEST(JsonReader, errorsNameThePath) {
    const Json doc = kelvo::json::parse(R"({"session":{"target":{"expiresAt":"soon"}}})");
    try {
        ObjectReader(doc).object("session").object("target").number("expiresAt");
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_EQ(e.path(), "session.target.expiresAt");
        EXPECT_NE(std::string(e.what()).find("session.target.expiresAt"), std::string::npos);
    }
}

TEST(JsonReader, integersAcceptWholeFloatsAndRefuseOverflow) {
    const Json doc =
        kelvo::json::parse(R"({"w":2.0,"big":18446744073709551615,"neg":-9223372036854775808,"huge":1e300})");
    ObjectReader r(doc);
    EXPECT_EQ(r.integer("w"), 2);
    EXPECT_EQ(r.integer("neg"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(kindOf([&] { r.integer("big"); }), Kind::OutOfRange);
    EXPECT_EQ(kindOf([&] { r.integer("huge"); }), Kind::OutOfRange);
}

TEST(JsonReader, malformedTextIsTheReadersOwnError) {
    for (const char* text : {"", "{", "{\"a\":}", "[1,]", "nul", "{\"a\":1}x"}) {
        EXPECT_EQ(kindOf([&] { kelvo::json::parse(text); }), Kind::Malformed) << text;
    }
}

TEST(JsonReader, arraysReadElementByElementWithPaths) {
    const Json doc = kelvo::json::parse(R"({"list":["a","b",3]})");
    ObjectReader r(doc);
    try {
        kelvo::json::readArray<std::string>(r.array("list"), r.pathOf("list"), [](const Json& v, const std::string& p) {
            return kelvo::json::readString(v, p);
        });
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_EQ(e.path(), "list[2]");
        EXPECT_EQ(e.kind(), Kind::TypeMismatch);
    }
}

TEST(JsonWriter, keepsDeclarationOrderAndOmitsAbsentOptionals) {
    ObjectWriter w;
    w.set("serverState", "stopped")
        .set("desired", "off")
        .set("revision", std::optional<std::int64_t>{})
        .set("region", "us-west-2")
        .set("joined", std::optional<bool>(true));
    EXPECT_EQ(kelvo::json::write(w.json()),
              R"({"serverState":"stopped","desired":"off","region":"us-west-2","joined":true})");
}

TEST(JsonWriter, optionsAndNumberForms) {
    struct Case {
        const char* name;
        Json value;
        kelvo::json::WriteOptions options;
        const char* expected;
    };
    const Case cases[] = {
        {"sorted keys, nested too",
         Json::parse(R"({"b":1,"a":{"d":1,"c":2}})"),
         {true, false},
         R"({"a":{"c":2,"d":1},"b":1})"},
        {"declaration order kept", Json::parse(R"({"b":1,"a":2})"), {}, R"({"b":1,"a":2})"},
        {"slashes escaped", Json::parse(R"({"url":"https://x/y"})"), {false, true}, R"({"url":"https:\/\/x\/y"})"},
        {"slashes plain", Json::parse(R"({"url":"https://x/y"})"), {}, R"({"url":"https://x/y"})"},
        {"whole double without .0", Json(1700000000.0), {}, "1700000000"},
        {"fraction kept", Json(1700000000.25), {}, "1700000000.25"},
        {"shortest form", Json(0.1), {}, "0.1"},
        {"negative integer", Json(-5), {}, "-5"},
        {"control characters escaped", Json("a\nb\u0001"), {}, R"("a\nb\u0001")"},
        {"unicode kept", Json("Brindle VPN · Oregon"), {}, "\"Brindle VPN · Oregon\""},
        {"empty object and array", Json::parse(R"({"o":{},"a":[]})"), {}, R"({"o":{},"a":[]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(kelvo::json::write(c.value, c.options), c.expected) << c.name;
}

TEST(JsonWriter, refusesNonFiniteNumbers) {
    ObjectWriter w;
    EXPECT_EQ(kindOf([&] { w.set("x", std::nan("")); }), Kind::Unencodable);
    EXPECT_EQ(kindOf([&] { w.set("x", INFINITY); }), Kind::Unencodable);
    Json nested = Json::object();
    nested["a"] = Json::array({1.0, -INFINITY});
    EXPECT_EQ(kindOf([&] { kelvo::json::write(nested); }), Kind::Unencodable);
    EXPECT_EQ(kindOf([&] { kelvo::json::write(Json(std::string("\xff\xfe"))); }), Kind::Unencodable);
}

TEST(JsonWriter, roundTripsThroughTheReader) {
    ObjectWriter w;
    w.set("t", 1700000123.5).set("n", std::int64_t{42}).set("s", "x/y");
    auto text = kelvo::json::write(w.json(), {false, true});
    const Json doc = kelvo::json::parse(text);
    ObjectReader r(doc);
    EXPECT_EQ(r.number("t"), 1700000123.5);
    EXPECT_EQ(r.integer("n"), 42);
    EXPECT_EQ(r.string("s"), "x/y");
}
