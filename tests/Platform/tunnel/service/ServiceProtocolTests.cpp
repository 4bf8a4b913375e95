// The socket protocol's request reader: every malformed or refused request gets the right error
// (with the id when it could be read), and valid requests come out whole.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/tunnel/service/ServiceProtocol.h"

namespace kelvo::tunnel::service {
namespace {

const std::string protocolJson =
    R"({"providerBundleIdentifier":"org.brindlevpn.BrindleVPN.tunnel","serverAddress":"Brindle VPN",)"
    R"("disconnectOnSleep":false,"includeAllNetworks":false,"enforceRoutes":false,"excludeLocalNetworks":false)";

std::string configuration(const std::string& extraProtocol = "", const std::string& extra = "") {
    return R"({"localizedDescription":"Brindle VPN","isEnabled":false,"isOnDemandEnabled":false)" + extra +
           R"(,"protocolConfiguration":)" + protocolJson + extraProtocol + "}}";
}

struct BadRequest {
    const char* name;
    std::string line;
    ErrorCode code;
    std::optional<std::int64_t> id;
};

class RefusedRequests : public ::testing::TestWithParam<BadRequest> {};

TEST_P(RefusedRequests, AnswerWithTheirError) {
    const auto& c = GetParam();
    try {
        parseRequest(c.line);
        FAIL() << "accepted: " << c.line;
    } catch (const RequestError& error) {
        EXPECT_EQ(error.error().domain, errorDomain);
        EXPECT_EQ(error.error().code, static_cast<long>(c.code)) << error.error().message;
        EXPECT_EQ(error.id(), c.id);
        EXPECT_FALSE(error.error().message.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedRequests,
    ::testing::Values(
        BadRequest{"NotJson", "{nope", ErrorCode::malformed, std::nullopt},
        BadRequest{"Array", "[1,2]", ErrorCode::malformed, std::nullopt},
        BadRequest{"NoId", R"({"v":1,"method":"version"})", ErrorCode::malformed, std::nullopt},
        BadRequest{"TextId", R"({"v":1,"id":"7","method":"version"})", ErrorCode::malformed, std::nullopt},
        BadRequest{"NegativeId", R"({"v":1,"id":-1,"method":"version"})", ErrorCode::invalidParameters, std::nullopt},
        BadRequest{"HugeId", R"({"v":1,"id":9007199254740992,"method":"version"})", ErrorCode::invalidParameters,
                   std::nullopt},
        BadRequest{"NoVersion", R"({"id":3,"method":"version"})", ErrorCode::malformed, 3},
        BadRequest{"OtherVersion", R"({"v":2,"id":3,"method":"version"})", ErrorCode::unsupportedVersion, 3},
        BadRequest{"UnknownMethod", R"({"v":1,"id":3,"method":"reboot"})", ErrorCode::unknownMethod, 3},
        BadRequest{"UnknownTopKey", R"({"v":1,"id":3,"method":"version","extra":1})", ErrorCode::invalidParameters, 3},
        BadRequest{"ParamsNotObject", R"({"v":1,"id":3,"method":"version","params":[]})", ErrorCode::malformed, 3},
        BadRequest{"ParamsOnVersion", R"({"v":1,"id":3,"method":"version","params":{"x":1}})",
                   ErrorCode::invalidParameters, 3},
        BadRequest{"StartWithoutId", R"({"v":1,"id":4,"method":"start","params":{}})", ErrorCode::malformed, 4},
        BadRequest{"StartEmptyId", R"({"v":1,"id":4,"method":"start","params":{"configurationId":""}})",
                   ErrorCode::invalidParameters, 4},
        BadRequest{"StartIdNumber", R"({"v":1,"id":4,"method":"start","params":{"configurationId":5}})",
                   ErrorCode::malformed, 4},
        BadRequest{"StartOptionArray",
                   R"({"v":1,"id":4,"method":"start","params":{"configurationId":"a","options":{"k":[1]}}})",
                   ErrorCode::malformed, 4},
        BadRequest{"StartOptionBadBase64",
                   R"({"v":1,"id":4,"method":"start","params":{"configurationId":"a","options":{"k":{"data":"@@"}}}})",
                   ErrorCode::invalidParameters, 4},
        BadRequest{
            "StartOptionDataExtraKey",
            R"({"v":1,"id":4,"method":"start","params":{"configurationId":"a","options":{"k":{"data":"","x":1}}}})",
            ErrorCode::invalidParameters, 4},
        BadRequest{"StopExtraParam", R"({"v":1,"id":5,"method":"stop","params":{"configurationId":"a","reason":1}})",
                   ErrorCode::invalidParameters, 5},
        BadRequest{
            "SaveWithoutProtocol",
            R"({"v":1,"id":6,"method":"save","params":{"configuration":{"localizedDescription":"x","isEnabled":true,"isOnDemandEnabled":false}}})",
            ErrorCode::invalidParameters, 6},
        BadRequest{
            "SaveEnabledAsNumber",
            R"({"v":1,"id":6,"method":"save","params":{"configuration":)" +
                configuration("", "").replace(configuration().find("\"isEnabled\":false"), 17, "\"isEnabled\":1") +
                "}}",
            ErrorCode::malformed, 6},
        BadRequest{"SaveUnknownProtocolKey",
                   R"({"v":1,"id":6,"method":"save","params":{"configuration":)" +
                       configuration(R"(,"onDemandRules":[])") + "}}",
                   ErrorCode::invalidParameters, 6},
        BadRequest{"SaveProviderValueObject",
                   R"({"v":1,"id":6,"method":"save","params":{"configuration":)" +
                       configuration(R"(,"providerConfiguration":{"address":{"a":1}})") + "}}",
                   ErrorCode::malformed, 6},
        BadRequest{"SaveLongDescription",
                   R"({"v":1,"id":6,"method":"save","params":{"configuration":)" +
                       configuration("", "").replace(configuration().find("\"Brindle VPN\""), 13,
                                                     "\"" + std::string(2000, 'x') + "\"") +
                       "}}",
                   ErrorCode::invalidParameters, 6},
        BadRequest{"TooLong", std::string(maxLineBytes + 1, ' '), ErrorCode::lineTooLong, std::nullopt}),
    [](const ::testing::TestParamInfo<BadRequest>& p) { return std::string(p.param.name); });

TEST(ServiceProtocol, ReadsAStartWithItsCredentialsAsBytes) {
    auto request = parseRequest(
        R"({"v":1,"id":12,"method":"start","params":{"configurationId":"C1","options":{"KelvoSessionCredentials":{"data":"eyJhIjoxfQ=="},"n":2,"t":"x","b":true}}})");
    EXPECT_EQ(request.id, 12);
    EXPECT_EQ(request.method, Method::start);
    EXPECT_EQ(request.configurationId, "C1");
    ASSERT_EQ(request.options.size(), 4u);
    EXPECT_EQ(std::get<Bytes>(request.options.at("KelvoSessionCredentials")), toBytes(R"({"a":1})"));
    EXPECT_EQ(std::get<std::int64_t>(request.options.at("n")), 2);
    EXPECT_EQ(std::get<std::string>(request.options.at("t")), "x");
    EXPECT_TRUE(std::get<bool>(request.options.at("b")));
    // Written back, the bytes travel as data again.
    EXPECT_EQ(startOptionsToJson(request.options)["KelvoSessionCredentials"]["data"], "eyJhIjoxfQ==");
}

TEST(ServiceProtocol, ReadsASaveAndWritesTheConfigurationBackUnchanged) {
    auto line = R"({"v":1,"id":1,"method":"save","params":{"configuration":)" +
                configuration(R"(,"providerConfiguration":{"address":"192.0.2.1","sessionId":"S","n":3})") + "}}";
    auto request = parseRequest(line);
    ASSERT_TRUE(request.configuration);
    EXPECT_TRUE(request.configuration->id.empty());
    const auto& provider = *request.configuration->protocolConfiguration->providerConfiguration;
    EXPECT_EQ(std::get<std::string>(provider.at("address")), "192.0.2.1");
    EXPECT_EQ(std::get<std::int64_t>(provider.at("n")), 3);
    auto written = request.configuration->toJson();
    auto reread = TunnelConfiguration::fromJson(written, "", false);
    EXPECT_EQ(reread, *request.configuration);
}

TEST(ServiceProtocol, RepliesAndEventsCarryTheVersion) {
    auto reply = nlohmann::ordered_json::parse(errorLine(std::nullopt, ServiceError::of(ErrorCode::busy, "Busy.")));
    EXPECT_EQ(reply["v"], protocolVersion);
    EXPECT_TRUE(reply["id"].is_null());
    EXPECT_EQ(reply["error"]["code"], 8);
    auto event = statusEventLine("C", VPNStatus::reasserting);
    EXPECT_EQ(event.back(), '\n');
    EXPECT_EQ(nlohmann::ordered_json::parse(event)["status"], 4);
}

}  // namespace
}  // namespace kelvo::tunnel::service
