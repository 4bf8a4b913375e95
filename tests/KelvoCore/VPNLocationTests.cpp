#include "KelvoCore/VPNLocation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/core/Json.h"

namespace kelvo {
namespace {

TEST(VPNLocation, fixedValues) {
    EXPECT_EQ(VPNLocation::oregon(), VPNLocation("us-west-2", "Oregon", "United States", "US", true));
    const auto& demo = VPNLocation::demoLocations();
    ASSERT_EQ(demo.size(), 8u);
    EXPECT_EQ(demo.back(), VPNLocation::oregon());
    std::vector<std::string> names;
    for (const auto& location : demo) {
        EXPECT_TRUE(location.available);
        names.push_back(location.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Sydney", "Montreal", "Frankfurt", "Tokyo", "Singapore", "London",
                                               "Northern Virginia", "Oregon"}));
    EXPECT_EQ(demo[5].region, "eu-west-2");
    EXPECT_EQ(demo[5].countryCode, "GB");
}

TEST(VPNLocation, codingAndIdentity) {
    const std::string text =
        R"({"region":"eu-central-1","name":"Frankfurt","country":"Germany","countryCode":"DE","available":false})";
    const auto location = VPNLocation::decode(text);
    EXPECT_EQ(location.encode(), text);
    EXPECT_NO_THROW(VPNLocation::decode(text.substr(0, text.size() - 1) + R"(,"latency":12})"));
    for (const char* key : {"region", "name", "country", "countryCode", "available"}) {
        auto missing = json::parse(text);
        missing.erase(key);
        EXPECT_THROW(VPNLocation::fromJson(missing), json::JsonError) << key;
    }
    auto unavailable = location;
    auto available = location;
    available.available = true;
    EXPECT_EQ(unavailable.id(), available.id());
    EXPECT_NE(unavailable, available);
}

}  // namespace
}  // namespace kelvo
