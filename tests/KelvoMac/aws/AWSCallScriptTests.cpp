// The script the gate's requests run as, and the check of the script tool's result.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "KelvoMac/aws/AWSCallScript.h"
#include "Platform/core/Errors.h"

namespace kelvo {
namespace {

using Json = nlohmann::ordered_json;

TEST(AWSCallScript, MakesOneCallWithTheParametersAsAStringLiteral) {
    const auto script = AWSCallScript::make("iam", "GetUser", {{"UserName", "a\"b/c"}});
    EXPECT_EQ(script,
              "import json\n"
              "params = json.loads(\"{\\\"UserName\\\":\\\"a\\\\\\\"b/c\\\"}\")\n"
              "response = await call_boto3(service_name=\"iam\", operation_name=\"GetUser\", "
              "region_name=\"us-west-2\", params=params)\n"
              "result = {\"response\": response}\n"
              "result");
    const auto lambda = AWSCallScript::make("lambda", "Invoke", Json::object());
    EXPECT_NE(
        lambda.find("if isinstance(payload, str): payload = json.loads(payload)\nresponse['Payload'] = payload\n"),
        std::string::npos);
}

TEST(AWSCallScript, AcceptsOnlyOneSuccessfulCallOfTheRequestedOperation) {
    const auto result = [](Json calls, Json extra = Json::object()) {
        Json r{
            {"structuredContent",
             {{"status", "success"}, {"api_calls", std::move(calls)}, {"return_value", {{"response", {{"A", 1}}}}}}}};
        for (const auto& [k, v] : extra.items()) r[k] = v;
        return r;
    };
    const Json good{{"service", "iam"}, {"operation", "GetUser"}, {"status", "success"}};
    EXPECT_EQ(AWSCallScript::response(result(Json::array({good})), "iam", "GetUser"), (Json{{"A", 1}}));

    const std::string failed = "AWS couldn’t finish this step. Try again.";
    const std::vector<std::pair<const char*, Json>> bad{
        {"two calls", result(Json::array({good, good}))},
        {"no call", result(Json::array())},
        {"other operation",
         result(Json::array({{{"service", "iam"}, {"operation", "GetRole"}, {"status", "success"}}}))},
        {"other service", result(Json::array({{{"service", "sts"}, {"operation", "GetUser"}, {"status", "success"}}}))},
        {"failed call", result(Json::array({{{"service", "iam"}, {"operation", "GetUser"}, {"status", "error"}}}))},
        {"isError", result(Json::array({good}), {{"isError", true}})},
        {"status", Json{{"structuredContent", {{"status", "error"}, {"api_calls", Json::array({good})}}}}},
        {"no structured content", Json{{"content", Json::array()}}},
        {"response not object",
         Json{{"structuredContent",
               {{"status", "success"}, {"api_calls", Json::array({good})}, {"return_value", {{"response", "x"}}}}}}},
    };
    for (const auto& [name, r] : bad) {
        try {
            AWSCallScript::response(r, "iam", "GetUser");
            ADD_FAILURE() << name << " was accepted";
        } catch (const KelvoError& e) {
            EXPECT_EQ(e.message(), failed) << name;
        }
    }
}

}  // namespace
}  // namespace kelvo
