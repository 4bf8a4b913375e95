#include "KelvoMac/updater/BackendUpdateScope.h"

#include <array>
#include <nlohmann/json.hpp>

#include "Platform/core/Crypto.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {

namespace {

using Json = nlohmann::ordered_json;

Json stringAttribute(const std::string& text) {
    return Json{{"S", text}};
}
Json numberAttribute(const std::string& decimal) {
    return Json{{"N", decimal}};
}

Json key(const char* item) {
    return Json{{"pk", stringAttribute(item)}};
}

bool isNumber(const Json& value) {
    return value.is_number();
}

}  // namespace

bool jsonValuesEqual(const Json& a, const Json& b) {
    if (isNumber(a) || isNumber(b)) return isNumber(a) && isNumber(b) && a == b;  // by value across kinds
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (const auto& [name, value] : a.items()) {
            const auto other = b.find(name);
            if (other == b.end() || !jsonValuesEqual(value, *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!jsonValuesEqual(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

Json BackendUpdateScope::body(const std::string& action) const {
    if (action == "GetTemplate") return Json{{"StackName", stack}, {"TemplateStage", "Original"}};
    if (action == "DescribeStackResource") return Json{{"StackName", stack}, {"LogicalResourceId", "ReleaseBucket"}};
    if (action == "CreateChangeSet") {
        return Json{
            {"StackName", stackID},
            {"ChangeSetName", changeSetName()},
            {"ChangeSetType", "UPDATE"},
            {"ClientToken", id},
            {"TemplateURL", templateURL},
            {"Capabilities", Json::array({"CAPABILITY_NAMED_IAM"})},
            {"Parameters", Json::array({Json{{"ParameterKey", "InstallationName"}, {"UsePreviousValue", true}},
                                        Json{{"ParameterKey", "ReleaseURL"}, {"ParameterValue", releaseURL}},
                                        Json{{"ParameterKey", "ReleaseSHA256"}, {"ParameterValue", release.sha256}}})},
        };
    }
    if (action == "DescribeChangeSet" || action == "DeleteChangeSet")
        return Json{{"StackName", stackID}, {"ChangeSetName", changeSetName()}};
    if (action == "ExecuteChangeSet")
        return Json{{"StackName", stackID}, {"ChangeSetName", changeSetName()}, {"ClientRequestToken", id}};
    if (action == "TransactWriteItems") {
        Json items = Json::array();
        items.push_back(
            Json{{"ConditionCheck",
                  Json{{"TableName", table},
                       {"Key", key("SESSION")},
                       {"ConditionExpression",
                        "attribute_not_exists(pk) OR (#desired = :off AND attribute_not_exists(locationSwitch) AND "
                        "(attribute_not_exists(retiringServers) OR size(retiringServers) = :zero))"},
                       {"ExpressionAttributeNames", Json{{"#desired", "desired"}}},
                       {"ExpressionAttributeValues",
                        Json{{":off", stringAttribute("off")}, {":zero", numberAttribute("0")}}}}}});
        items.push_back(Json{{"Put", Json{{"TableName", table},
                                          {"Item", Json{{"pk", stringAttribute("UPDATE_LOCK")},
                                                        {"requestID", stringAttribute(id)},
                                                        {"target", stringAttribute(release.version)}}},
                                          {"ConditionExpression", "attribute_not_exists(pk) OR requestID = :id"},
                                          {"ExpressionAttributeValues", Json{{":id", stringAttribute(id)}}}}}});
        if (bootstrap.value_or(false)) {
            items.push_back(Json{
                {"Put", Json{{"TableName", table},
                             {"Item", Json{{"pk", stringAttribute("OPERATION_LOCK")}, {"owner", stringAttribute(id)}}},
                             {"ConditionExpression", "attribute_not_exists(pk) OR #owner = :id OR expiresAt < :now"},
                             {"ExpressionAttributeNames", Json{{"#owner", "owner"}}},
                             {"ExpressionAttributeValues",
                              Json{{":id", stringAttribute(id)},
                                   {":now", numberAttribute(std::to_string(lockTime.value_or(0)))}}}}}});
        }
        return Json{{"TransactItems", std::move(items)}};
    }
    if (action == releaseBootstrapLock) {
        return Json{{"TableName", table},
                    {"Key", key("OPERATION_LOCK")},
                    {"ConditionExpression", "attribute_not_exists(pk) OR #owner = :id"},
                    {"ExpressionAttributeNames", Json{{"#owner", "owner"}}},
                    {"ExpressionAttributeValues", Json{{":id", stringAttribute(id)}}}};
    }
    if (action == "GetItem") return Json{{"TableName", table}, {"Key", key("UPDATE_LOCK")}, {"ConsistentRead", true}};
    if (action == "DeleteItem") {
        return Json{{"TableName", table},
                    {"Key", key("UPDATE_LOCK")},
                    {"ConditionExpression", "attribute_not_exists(pk) OR requestID = :id"},
                    {"ExpressionAttributeValues", Json{{":id", stringAttribute(id)}}}};
    }
    throw KelvoError("Unsupported backend update action.");
}

bool BackendUpdateScope::allows(const std::string& service, const std::string& action, const Json& request) const {
    try {
        if (service == "s3" && action == "PutObject") {
            if (!request.is_object() || request.size() != 4) return false;
            const auto text = [&](const char* name) -> const std::string* {
                const auto it = request.find(name);
                return it != request.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
            };
            const auto* bucketName = text("Bucket");
            const auto* objectKey = text("Key");
            const auto* encryption = text("ServerSideEncryption");
            const auto* template_ = text("Body");
            return bucketName && *bucketName == bucket && objectKey &&
                   *objectKey == "updates/" + id + "/installer.json" && encryption && *encryption == "AES256" &&
                   template_ && crypto::sha256Hex(*template_) == release.installerSha256;
        }
        if (service == "dynamodb" && action == "DeleteItem" && bootstrap.value_or(false) &&
            jsonValuesEqual(request, body(releaseBootstrapLock)))
            return true;

        static constexpr std::array<const char*, 6> cloudFormation = {"GetTemplate",      "DescribeStackResource",
                                                                      "CreateChangeSet",  "DescribeChangeSet",
                                                                      "ExecuteChangeSet", "DeleteChangeSet"};
        static constexpr std::array<const char*, 3> dynamoDB = {"TransactWriteItems", "GetItem", "DeleteItem"};
        const auto listed = [&](const auto& actions) {
            for (const char* name : actions)
                if (action == name) return true;
            return false;
        };
        if (!(service == "cloudformation" && listed(cloudFormation)) && !(service == "dynamodb" && listed(dynamoDB)))
            return false;
        return jsonValuesEqual(request, body(action));
    } catch (...) {
        return false;
    }
}

Json BackendUpdateScope::toJson() const {
    Json result{{"stack", stack},
                {"stackID", stackID},
                {"account", account},
                {"table", table},
                {"bucket", bucket},
                {"installationName", installationName},
                {"id", id},
                {"release", release.toJson()},
                {"templateURL", templateURL},
                {"releaseURL", releaseURL}};
    if (bootstrap) result["bootstrap"] = *bootstrap;
    if (lockTime) result["lockTime"] = *lockTime;
    return result;
}

BackendUpdateScope BackendUpdateScope::fromJson(const Json& value, const std::string& path) {
    const json::ObjectReader r(value, path);
    BackendUpdateScope scope;
    scope.stack = r.string("stack");
    scope.stackID = r.string("stackID");
    scope.account = r.string("account");
    scope.table = r.string("table");
    scope.bucket = r.string("bucket");
    scope.installationName = r.string("installationName");
    scope.id = r.string("id");
    scope.release = BackendUpdateTarget::fromJson(r.value("release"), r.pathOf("release"));
    scope.templateURL = r.string("templateURL");
    scope.releaseURL = r.string("releaseURL");
    scope.bootstrap = r.optionalBoolean("bootstrap");
    scope.lockTime = r.optionalInteger("lockTime");
    return scope;
}

}  // namespace kelvo
