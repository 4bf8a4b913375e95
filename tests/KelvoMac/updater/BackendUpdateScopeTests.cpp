// The update scope: every request body compared key for key with the bodies the backend's stack,
// change set and state table are sent; the allow-list as a table of requests; the deep equality
// it rests on; the scope's JSON coding; and the call gate admitting exactly the scope's requests.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "KelvoMac/aws/AWSCallGate.h"
#include "KelvoMac/updater/BackendUpdateScope.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {
namespace {

using Json = nlohmann::ordered_json;

const std::string installerTemplate = R"j({"AWSTemplateFormatVersion":"2010-09-09"})j";

BackendUpdateScope makeScope(bool bootstrap = true) {
    BackendUpdateScope s;
    s.stack = "BrindleVPN";
    s.stackID = "arn:aws:cloudformation:us-west-2:123456789012:stack/BrindleVPN/5e1c";
    s.account = "123456789012";
    s.table = "BrindleVPN-State";
    s.bucket = "brindlevpn-release-123456789012";
    s.installationName = "Home";
    s.id = "u-7f3a";
    s.release.version = "1.4.0";
    s.release.sha256 = std::string(64, 'a');
    s.release.installerSha256 = crypto::sha256Hex(installerTemplate);
    s.release.publicKey = std::string(43, 'A');
    s.templateURL = "https://brindlevpn-release-123456789012.s3.us-west-2.amazonaws.com/updates/u-7f3a/installer.json";
    s.releaseURL = "https://brindlevpn-releases.s3.us-west-2.amazonaws.com/releases/1.4.0/release.zip";
    if (bootstrap) {
        s.bootstrap = true;
        s.lockTime = 1'800'000'123;
    }
    return s;
}

std::string sortedText(const Json& value) {
    return json::write(value, {.sortedKeys = true});
}

TEST(BackendUpdateScopeTest, BodiesKeyForKey) {
    const auto scope = makeScope();
    const std::string sha = std::string(64, 'a');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GetTemplate", R"j({"StackName":"BrindleVPN","TemplateStage":"Original"})j"},
        {"DescribeStackResource", R"j({"StackName":"BrindleVPN","LogicalResourceId":"ReleaseBucket"})j"},
        {"CreateChangeSet",
         R"j({"StackName":"arn:aws:cloudformation:us-west-2:123456789012:stack/BrindleVPN/5e1c",
             "ChangeSetName":"BrindleVPNUpdate-u-7f3a","ChangeSetType":"UPDATE","ClientToken":"u-7f3a",
             "TemplateURL":"https://brindlevpn-release-123456789012.s3.us-west-2.amazonaws.com/updates/u-7f3a/installer.json",
             "Capabilities":["CAPABILITY_NAMED_IAM"],
             "Parameters":[{"ParameterKey":"InstallationName","UsePreviousValue":true},
               {"ParameterKey":"ReleaseURL","ParameterValue":"https://brindlevpn-releases.s3.us-west-2.amazonaws.com/releases/1.4.0/release.zip"},
               {"ParameterKey":"ReleaseSHA256","ParameterValue":")j" +
             sha + R"j("}]})j"},
        {"DescribeChangeSet",
         R"j({"StackName":"arn:aws:cloudformation:us-west-2:123456789012:stack/BrindleVPN/5e1c","ChangeSetName":"BrindleVPNUpdate-u-7f3a"})j"},
        {"DeleteChangeSet",
         R"j({"StackName":"arn:aws:cloudformation:us-west-2:123456789012:stack/BrindleVPN/5e1c","ChangeSetName":"BrindleVPNUpdate-u-7f3a"})j"},
        {"ExecuteChangeSet",
         R"j({"StackName":"arn:aws:cloudformation:us-west-2:123456789012:stack/BrindleVPN/5e1c","ChangeSetName":"BrindleVPNUpdate-u-7f3a",
             "ClientRequestToken":"u-7f3a"})j"},
        {"TransactWriteItems",
         R"j({"TransactItems":[
           {"ConditionCheck":{"TableName":"BrindleVPN-State","Key":{"pk":{"S":"SESSION"}},
             "ConditionExpression":"attribute_not_exists(pk) OR (#desired = :off AND attribute_not_exists(locationSwitch) AND (attribute_not_exists(retiringServers) OR size(retiringServers) = :zero))",
             "ExpressionAttributeNames":{"#desired":"desired"},
             "ExpressionAttributeValues":{":off":{"S":"off"},":zero":{"N":"0"}}}},
           {"Put":{"TableName":"BrindleVPN-State",
             "Item":{"pk":{"S":"UPDATE_LOCK"},"requestID":{"S":"u-7f3a"},"target":{"S":"1.4.0"}},
             "ConditionExpression":"attribute_not_exists(pk) OR requestID = :id",
             "ExpressionAttributeValues":{":id":{"S":"u-7f3a"}}}},
           {"Put":{"TableName":"BrindleVPN-State","Item":{"pk":{"S":"OPERATION_LOCK"},"owner":{"S":"u-7f3a"}},
             "ConditionExpression":"attribute_not_exists(pk) OR #owner = :id OR expiresAt < :now",
             "ExpressionAttributeNames":{"#owner":"owner"},
             "ExpressionAttributeValues":{":id":{"S":"u-7f3a"},":now":{"N":"1800000123"}}}}]
})j"},
        {"ReleaseBootstrapLock",
         R"j({"TableName":"BrindleVPN-State","Key":{"pk":{"S":"OPERATION_LOCK"}},
             "ConditionExpression":"attribute_not_exists(pk) OR #owner = :id",
             "ExpressionAttributeNames":{"#owner":"owner"},"ExpressionAttributeValues":{":id":{"S":"u-7f3a"}}})j"},
        {"GetItem", R"j({"TableName":"BrindleVPN-State","Key":{"pk":{"S":"UPDATE_LOCK"}},"ConsistentRead":true})j"},
        {"DeleteItem",
         R"j({"TableName":"BrindleVPN-State","Key":{"pk":{"S":"UPDATE_LOCK"}},
             "ConditionExpression":"attribute_not_exists(pk) OR requestID = :id",
             "ExpressionAttributeValues":{":id":{"S":"u-7f3a"}}})j"},
    };
    for (const auto& [action, expected] : cases)
        EXPECT_EQ(sortedText(scope.body(action)), sortedText(json::parse(expected))) << action;
    EXPECT_EQ(scope.body("CreateChangeSet").size(), 7u);
}

TEST(BackendUpdateScopeTest, TransactionCarriesTheOperationLockOnlyForBootstrapUpdates) {
    auto scope = makeScope(false);
    EXPECT_EQ(scope.body("TransactWriteItems")["TransactItems"].size(), 2u);
    scope.bootstrap = false;
    EXPECT_EQ(scope.body("TransactWriteItems")["TransactItems"].size(), 2u);
    scope.bootstrap = true;
    const auto items = scope.body("TransactWriteItems")["TransactItems"];
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[2]["Put"]["ExpressionAttributeValues"][":now"], Json({{"N", "0"}}));
}

TEST(BackendUpdateScopeTest, UnsupportedActionNames) {
    for (const std::string action : {"DescribeStacks", "getItem", "GETITEM", "DeleteStack", "PutObject", ""}) {
        try {
            makeScope().body(action);
            ADD_FAILURE() << action << " built a body";
        } catch (const KelvoError& e) {
            EXPECT_EQ(e.message(), "Unsupported backend update action.") << action;
        }
    }
}

struct AllowCase {
    const char* name;
    std::string service;
    std::string action;
    std::function<Json(const BackendUpdateScope&)> body;
    bool expected;
    bool bootstrap = true;
};

Json upload(const BackendUpdateScope& s) {
    return Json{{"Bucket", s.bucket},
                {"Key", "updates/" + s.id + "/installer.json"},
                {"Body", installerTemplate},
                {"ServerSideEncryption", "AES256"}};
}

template <typename F>
std::function<Json(const BackendUpdateScope&)> changed(const char* action, F change) {
    return [=](const BackendUpdateScope& s) {
        Json body = std::string(action) == "PutObject" ? upload(s) : s.body(action);
        change(body);
        return body;
    };
}
std::function<Json(const BackendUpdateScope&)> bodyOf(const char* action) {
    return changed(action, [](Json&) {});
}

TEST(BackendUpdateScopeTest, AllowList) {
    const std::vector<AllowCase> cases = {
        // Every scope request with its own body.
        {"GetTemplate", "cloudformation", "GetTemplate", bodyOf("GetTemplate"), true},
        {"DescribeStackResource", "cloudformation", "DescribeStackResource", bodyOf("DescribeStackResource"), true},
        {"CreateChangeSet", "cloudformation", "CreateChangeSet", bodyOf("CreateChangeSet"), true},
        {"DescribeChangeSet", "cloudformation", "DescribeChangeSet", bodyOf("DescribeChangeSet"), true},
        {"ExecuteChangeSet", "cloudformation", "ExecuteChangeSet", bodyOf("ExecuteChangeSet"), true},
        {"DeleteChangeSet", "cloudformation", "DeleteChangeSet", bodyOf("DeleteChangeSet"), true},
        {"TransactWriteItems", "dynamodb", "TransactWriteItems", bodyOf("TransactWriteItems"), true},
        {"GetItem", "dynamodb", "GetItem", bodyOf("GetItem"), true},
        {"DeleteItem", "dynamodb", "DeleteItem", bodyOf("DeleteItem"), true},
        {"DeleteItem outside bootstrap", "dynamodb", "DeleteItem", bodyOf("DeleteItem"), true, false},
        {"release the operation lock", "dynamodb", "DeleteItem", bodyOf("ReleaseBootstrapLock"), true},
        {"release the operation lock outside bootstrap", "dynamodb", "DeleteItem", bodyOf("ReleaseBootstrapLock"),
         false, false},
        {"template upload", "s3", "PutObject", bodyOf("PutObject"), true},
        // Key order never matters; types and values do.
        {"keys in another order", "cloudformation", "GetTemplate",
         [](const BackendUpdateScope& s) {
             return Json{{"TemplateStage", "Original"}, {"StackName", s.stack}};
         },
         true},
        {"UsePreviousValue as text", "cloudformation", "CreateChangeSet",
         changed("CreateChangeSet", [](Json& b) { b["Parameters"][0]["UsePreviousValue"] = "true"; }), false},
        {"ConsistentRead as 1", "dynamodb", "GetItem", changed("GetItem", [](Json& b) { b["ConsistentRead"] = 1; }),
         false},
        {"parameters in another order", "cloudformation", "CreateChangeSet",
         changed("CreateChangeSet", [](Json& b) { std::swap(b["Parameters"][1], b["Parameters"][2]); }), false},
        {"another stack", "cloudformation", "GetTemplate",
         changed("GetTemplate", [](Json& b) { b["StackName"] = "BrindleVPN-Other"; }), false},
        {"an extra key", "cloudformation", "GetTemplate", changed("GetTemplate", [](Json& b) { b["Extra"] = ""; }),
         false},
        {"a missing key", "cloudformation", "ExecuteChangeSet",
         changed("ExecuteChangeSet", [](Json& b) { b.erase("ClientRequestToken"); }), false},
        {"a nested extra key", "dynamodb", "DeleteItem",
         changed("DeleteItem",
                 [](Json& b) {
                     b["Key"]["sk"] = Json{{"S", "x"}};
                 }),
         false},
        {"stack id where the name belongs", "cloudformation", "GetTemplate",
         changed("GetTemplate", [](Json& b) { b["StackName"] = makeScope().stackID; }), false},
        {"lock for another update", "dynamodb", "TransactWriteItems",
         changed("TransactWriteItems", [](Json& b) { b["TransactItems"][1]["Put"]["Item"]["requestID"]["S"] = "u-0"; }),
         false},
        {"transaction without the operation lock", "dynamodb", "TransactWriteItems",
         changed("TransactWriteItems", [](Json& b) { b["TransactItems"].erase(2); }), false},
        {"a body that is not a map", "cloudformation", "GetTemplate", [](const BackendUpdateScope&) { return Json(); },
         false},
        // Actions and services outside the scope, whatever their bodies.
        {"DeleteStack", "cloudformation", "DeleteStack", bodyOf("GetTemplate"), false},
        {"PutItem", "dynamodb", "PutItem", bodyOf("GetItem"), false},
        {"Scan", "dynamodb", "Scan", bodyOf("GetItem"), false},
        {"action in another case", "cloudformation", "gettemplate", bodyOf("GetTemplate"), false},
        {"service in another case", "CloudFormation", "GetTemplate", bodyOf("GetTemplate"), false},
        {"pseudo-action by name", "dynamodb", "ReleaseBootstrapLock", bodyOf("ReleaseBootstrapLock"), false},
        {"s3 GetObject", "s3", "GetObject", bodyOf("PutObject"), false},
        {"GetTemplate through dynamodb", "dynamodb", "GetTemplate", bodyOf("GetTemplate"), false},
        // The upload.
        {"upload with a content type", "s3", "PutObject",
         changed("PutObject", [](Json& b) { b["ContentType"] = "application/json"; }), false},
        {"upload to another bucket", "s3", "PutObject",
         changed("PutObject", [](Json& b) { b["Bucket"] = "brindlevpn-release-210987654321"; }), false},
        {"upload for another update", "s3", "PutObject",
         changed("PutObject", [](Json& b) { b["Key"] = "updates/u-0/installer.json"; }), false},
        {"upload with KMS encryption", "s3", "PutObject",
         changed("PutObject", [](Json& b) { b["ServerSideEncryption"] = "aws:kms"; }), false},
        {"upload one byte off", "s3", "PutObject",
         changed("PutObject", [](Json& b) { b["Body"] = installerTemplate + " "; }), false},
        {"upload without encryption", "s3", "PutObject",
         changed("PutObject", [](Json& b) { b.erase("ServerSideEncryption"); }), false},
    };
    for (const auto& c : cases) {
        const auto scope = makeScope(c.bootstrap);
        EXPECT_EQ(scope.allows(c.service, c.action, c.body(scope)), c.expected) << c.name;
    }
}

TEST(BackendUpdateScopeTest, UploadWaitsForTheBucket) {
    auto scope = makeScope();
    const Json body = upload(scope);
    scope.bucket.clear();
    EXPECT_FALSE(scope.allows("s3", "PutObject", body));
}

TEST(BackendUpdateScopeTest, DeepEquality) {
    const std::vector<std::tuple<const char*, const char*, bool>> cases = {
        {R"j({"a":1,"b":{"c":[1,2]}})j", R"j({"b":{"c":[1,2]},"a":1})j", true},
        {R"j({"a":1})j", R"j({"a":1.0})j", true},
        {R"j({"a":1})j", R"j({"a":true})j", false},
        {R"j({"a":"1"})j", R"j({"a":1})j", false},
        {R"j({"a":null})j", R"j({})j", false},
        {R"j([1,2])j", R"j([2,1])j", false},
        {R"j({"a":{}})j", R"j({"a":[]})j", false},
        {R"j({"a":{"b":1}})j", R"j({"a":{"b":1,"c":1}})j", false},
    };
    for (const auto& [a, b, expected] : cases) {
        EXPECT_EQ(jsonValuesEqual(json::parse(a), json::parse(b)), expected) << a << " vs " << b;
        EXPECT_EQ(jsonValuesEqual(json::parse(b), json::parse(a)), expected) << b << " vs " << a;
    }
}

TEST(BackendUpdateScopeTest, JsonCoding) {
    const auto full = makeScope();
    const Json encoded = full.toJson();
    std::vector<std::string> keys;
    for (const auto& item : encoded.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"stack", "stackID", "account", "table", "bucket", "installationName",
                                              "id", "release", "templateURL", "releaseURL", "bootstrap", "lockTime"}));
    EXPECT_EQ(BackendUpdateScope::fromJson(json::parse(json::write(encoded))), full);

    const auto fresh = makeScope(false);
    EXPECT_FALSE(fresh.toJson().contains("bootstrap"));
    EXPECT_FALSE(fresh.toJson().contains("lockTime"));
    EXPECT_EQ(BackendUpdateScope::fromJson(fresh.toJson()), fresh);

    Json withoutBucket = encoded;
    withoutBucket.erase("bucket");
    EXPECT_THROW(BackendUpdateScope::fromJson(withoutBucket), json::JsonError);
}

TEST(BackendUpdateScopeTest, CallGateAdmitsTheScopesRequests) {
    const auto scope = makeScope();
    const auto gate = [&](const std::string& service, const std::string& action, const Json& body,
                          const BackendUpdateScope* s) -> std::string {
        try {
            AWSCallGate::check(service, action, body, s, nullptr, {});
            return "admitted";
        } catch (const KelvoError& e) {
            return e.message();
        }
    };
    EXPECT_EQ(gate("cloudformation", "CreateChangeSet", scope.body("CreateChangeSet"), &scope), "admitted");
    EXPECT_EQ(gate("dynamodb", "TransactWriteItems", scope.body("TransactWriteItems"), &scope), "admitted");
    EXPECT_EQ(gate("s3", "PutObject", upload(scope), &scope), "admitted");
    EXPECT_EQ(gate("cloudformation", "CreateChangeSet", scope.body("CreateChangeSet"), nullptr),
              "Unsupported setup action.");
    Json other = scope.body("ExecuteChangeSet");
    other["ChangeSetName"] = "BrindleVPNUpdate-u-0";
    EXPECT_EQ(gate("cloudformation", "ExecuteChangeSet", other, &scope), "Unsupported setup action.");
}

}  // namespace
}  // namespace kelvo
