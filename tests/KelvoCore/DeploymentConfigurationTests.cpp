#include "KelvoCore/DeploymentConfiguration.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Fixtures.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {
namespace {

std::string check(const std::string& url, const std::string& region = "us-west-2",
                  std::optional<std::string> installation = std::nullopt,
                  std::optional<std::string> account = std::nullopt) {
    auto parsed = URL::parse(url);
    if (!parsed) return "(not a URL)";
    try {
        DeploymentConfiguration(*parsed, region, installation, account).validate();
    } catch (const KelvoError& error) {
        return error.message();
    }
    return "";
}

TEST(DeploymentConfiguration, acceptsOnlyTheRegionalApiGatewayBase) {
    const std::string scan = "Scan your VPN setup code.";
    const std::string host = "abc123defg.execute-api.us-west-2.amazonaws.com";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://" + host, ""},
        {"https://" + host + "/", ""},
        {"https://" + host + "/prod", scan},
        {"https://" + host + "/prod/", scan},
        {"https://" + host + ":443", scan},
        {"https://" + host + ":8443/", scan},
        {"https://user@" + host, scan},
        {"https://user:secret@" + host, scan},
        {"https://" + host + "?a=b", scan},
        {"https://" + host + "?", scan},
        {"https://" + host + "#top", scan},
        {"http://" + host, scan},
        {"HTTPS://" + host, scan},
        {"https://abc.execute-api.us-east-1.amazonaws.com", scan},
        {"https://abc.EXECUTE-API.us-west-2.amazonaws.com", scan},
        {"https://execute-api.us-west-2.amazonaws.com", scan},
        {"https://abc.execute-api.us-west-2.amazonaws.com.evil.example", scan},
        {"https://abcexecute-api.us-west-2.amazonaws.com", scan},
        {"/relative/only", scan},
    };
    for (const auto& [url, message] : cases) EXPECT_EQ(check(url), message) << url;
    EXPECT_EQ(check("https://" + host, "us-east-1"), scan);
}

TEST(DeploymentConfiguration, checksIdentityThenAccountAfterTheUrl) {
    const std::string ok = test::apiURL;
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>, std::string>>
        cases = {
            {ok, test::installationId, test::accountId, ""},
            {ok, std::nullopt, std::nullopt, ""},
            {ok, "0123456789abcdef0123456789abcdeF", std::nullopt, "Invalid installation identity."},
            {ok, "0123456789abcdef0123456789abcde", std::nullopt, "Invalid installation identity."},
            {ok, "0123456789abcdef0123456789abcdef0", std::nullopt, "Invalid installation identity."},
            {ok, "0123456789abcdef0123456789abcdeg", std::nullopt, "Invalid installation identity."},
            {ok, "", std::nullopt, "Invalid installation identity."},
            {ok, std::nullopt, "12345678901", "Invalid AWS account."},
            {ok, std::nullopt, "1234567890123", "Invalid AWS account."},
            {ok, std::nullopt, "12345678901a", "Invalid AWS account."},
            {ok, "bad", "bad", "Invalid installation identity."},
            {ok + "/stage", "bad", "bad", "Scan your VPN setup code."},
        };
    for (const auto& [url, installation, account, message] : cases)
        EXPECT_EQ(check(url, "us-west-2", installation, account), message)
            << installation.value_or("-") << " " << account.value_or("-");
}

TEST(DeploymentConfiguration, codingKeepsTheUrlTextAndOmitsAbsentIds) {
    const auto configuration = DeploymentConfiguration::decode(R"({"apiURL":")" + test::apiURL +
                                                               R"(","region":"us-west-2","installationId":null})");
    EXPECT_FALSE(configuration.installationId);
    EXPECT_EQ(configuration.encode(), R"({"apiURL":")" + test::apiURL + R"(","region":"us-west-2"})");

    const DeploymentConfiguration full(*URL::parse(test::apiURL), "us-west-2", test::installationId, test::accountId);
    EXPECT_EQ(DeploymentConfiguration::decode(full.encode()), full);
    EXPECT_NE(DeploymentConfiguration::decode(R"({"apiURL":")" + test::apiURL + R"(/","region":"us-west-2"})"),
              configuration);

    for (const char* text :
         {R"({"region":"us-west-2"})",
          R"({"apiURL":")"
          "https://x"
          R"("})",
          R"({"apiURL":"","region":"us-west-2"})", R"({"apiURL":"https://a b","region":"us-west-2"})",
          R"({"apiURL":7,"region":"us-west-2"})"})
        EXPECT_THROW(DeploymentConfiguration::decode(text), json::JsonError) << text;
}

}  // namespace
}  // namespace kelvo
