#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "KelvoCore/BackendManifest.h"
#include "KelvoCore/BackendUpdateTarget.h"
#include "KelvoCore/ReleaseVersion.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {
namespace {

TEST(ReleaseVersion, parsesOnlyThreePlainDecimalParts) {
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> valid = {
        {"0.0.0", {0, 0, 0}}, {"1.4.0", {1, 4, 0}}, {"10.20.30", {10, 20, 30}},
        {"1.0.0", {1, 0, 0}}, {"0.1.0", {0, 1, 0}}, {"9223372036854775807.0.1", {9223372036854775807, 0, 1}},
    };
    for (const auto& [text, parts] : valid) EXPECT_EQ(ReleaseVersion(text).components(), parts) << text;

    const std::vector<std::string> invalid = {
        "1.2",
        "1",
        "",
        "1.2.3.4",
        "1.2.3.",
        ".1.2",
        "1..3",
        "01.2.3",
        "1.02.3",
        "1.2.00",
        "1.2.3-beta",
        " 1.2.3",
        "1.2.3 ",
        "+1.2.3",
        "1.-2.3",
        "v1.2.3",
        "9223372036854775808.0.0",
        "99999999999999999999.0.0",
        "18446744073709551617.0.0",  // 2^64 + 1: would read as 1 if the part wrapped round
        "1.18446744073709551616.0",
        "0.0.92233720368547758070",
        "\u0661.2.3",
        "1.\u00B2.3",
        "1.\u00BD.3",
        "1.2.a",
    };
    for (const auto& text : invalid) {
        EXPECT_FALSE(ReleaseVersion::parse(text)) << text;
        try {
            ReleaseVersion version(text);
            ADD_FAILURE() << text;
        } catch (const KelvoError& error) {
            EXPECT_EQ(error.message(), "Invalid release version.");
        }
    }
}

TEST(ReleaseVersion, comparesPartsAsNumbers) {
    const auto v = [](const char* text) { return ReleaseVersion(text); };
    EXPECT_LT(v("1.9.9"), v("1.10.0"));
    EXPECT_LT(v("2.0.0"), v("10.0.0"));
    EXPECT_LT(v("1.2.3"), v("1.2.4"));
    EXPECT_LT(v("1.2.4"), v("1.3.0"));
    EXPECT_LT(v("1.3.0"), v("2.0.0"));
    EXPECT_FALSE(v("1.2.3") < v("1.2.3"));
    EXPECT_FALSE(v("1.2.3") > v("1.2.3"));
    EXPECT_LE(v("1.2.3"), v("1.2.3"));
    EXPECT_GE(v("1.2.3"), v("1.2.3"));
    EXPECT_EQ(v("1.2.3"), v("1.2.3"));
    EXPECT_NE(v("1.2.3"), v("1.2.4"));
}

const std::string manifestMinimal =
    R"({"schemaVersion":1,"version":"1.4.0","protocolVersion":2,"dataSchemaVersion":1,"runtimeVersion":"22",)"
    R"("features":[],"architecture":"arm64"})";

TEST(BackendManifest, decodesAndWritesOptionalsOnlyWhenPresent) {
    const auto manifest = BackendManifest::decode(manifestMinimal);
    EXPECT_FALSE(manifest.installedRuntimeVersion);
    EXPECT_FALSE(manifest.stackName);
    EXPECT_EQ(manifest.encode(), manifestMinimal);

    // Any version text decodes; only a later comparison looks at it.
    auto loose = json::parse(manifestMinimal);
    loose["version"] = "latest";
    loose["installedRuntimeVersion"] = nullptr;
    loose["extra"] = true;
    EXPECT_EQ(BackendManifest::fromJson(loose).version, "latest");

    for (const char* key : {"schemaVersion", "version", "protocolVersion", "dataSchemaVersion", "runtimeVersion",
                            "features", "architecture"}) {
        auto missing = json::parse(manifestMinimal);
        missing.erase(key);
        EXPECT_THROW(BackendManifest::fromJson(missing), json::JsonError) << key;
    }
    auto wrongType = json::parse(manifestMinimal);
    wrongType["features"] = json::Json::array({"a", 1});
    EXPECT_THROW(BackendManifest::fromJson(wrongType), json::JsonError);
    wrongType = json::parse(manifestMinimal);
    wrongType["stackName"] = 3;
    EXPECT_THROW(BackendManifest::fromJson(wrongType), json::JsonError);
}

const std::string targetJSON =
    R"({"version":"1.3.0","sha256":"aa","installerSha256":"bb","publicKey":"key",)"
    R"("upgradeFrom":["1.1.0","1.2.0"],"requiresServerRebuild":false,"releaseNotes":"Notes."})";

TEST(BackendUpdateTarget, decodesTypesOnlyAndComparesBootstrapAsAMap) {
    const auto target = BackendUpdateTarget::decode(targetJSON);
    EXPECT_FALSE(target.bootstrapFrom);
    EXPECT_EQ(target.encode(), targetJSON);

    auto withEmpty = json::parse(targetJSON);
    withEmpty["bootstrapFrom"] = json::Json::object();
    const auto empty = BackendUpdateTarget::fromJson(withEmpty);
    ASSERT_TRUE(empty.bootstrapFrom);
    EXPECT_TRUE(empty.bootstrapFrom->empty());
    EXPECT_NE(empty, target);

    const auto a = BackendUpdateTarget::decode(targetJSON.substr(0, targetJSON.size() - 1) +
                                               R"(,"bootstrapFrom":{"x":"1.0.0","y":"1.1.0"}})");
    const auto b = BackendUpdateTarget::decode(targetJSON.substr(0, targetJSON.size() - 1) +
                                               R"(,"bootstrapFrom":{"y":"1.1.0","x":"1.0.0"}})");
    EXPECT_EQ(a, b);
    EXPECT_EQ(BackendUpdateTarget::decode(a.encode()), a);

    auto reordered = json::parse(targetJSON);
    reordered["upgradeFrom"] = json::Json::array({"1.2.0", "1.1.0"});
    EXPECT_NE(BackendUpdateTarget::fromJson(reordered), target);

    for (const char* key : {"version", "sha256", "installerSha256", "publicKey", "upgradeFrom", "requiresServerRebuild",
                            "releaseNotes"}) {
        auto missing = json::parse(targetJSON);
        missing.erase(key);
        EXPECT_THROW(BackendUpdateTarget::fromJson(missing), json::JsonError) << key;
    }
    auto badMap = json::parse(targetJSON);
    badMap["bootstrapFrom"] = json::Json::object({{"x", 1}});
    EXPECT_THROW(BackendUpdateTarget::fromJson(badMap), json::JsonError);
}

}  // namespace
}  // namespace kelvo
