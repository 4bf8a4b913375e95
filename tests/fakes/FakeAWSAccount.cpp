#include "tests/fakes/FakeAWSAccount.h"

#include <cstdio>

namespace kelvo::fakes {

namespace {

using Json = FakeAWSAccount::Json;

std::string requiredString(const Json& params, const char* key, const char* operation) {
    const auto it = params.find(key);
    if (it == params.end() || !it->is_string())
        throw AWSFault{"ValidationError", std::string(operation) + ": missing " + key};
    return it->get<std::string>();
}

}  // namespace

FakeAWSAccount::FakeAWSAccount(std::string accountId) : accountId_(std::move(accountId)) {
    addBuiltIns();
    signInAsRoot();
}

std::string FakeAWSAccount::newUserId() {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%017d", nextId_++);
    return std::string("AIDA") + digits;
}

std::string FakeAWSAccount::newRoleId() {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%017d", nextId_++);
    return std::string("AROA") + digits;
}

void FakeAWSAccount::signInAsRoot() {
    setCaller({{"UserId", accountId_}, {"Account", accountId_}, {"Arn", "arn:aws:iam::" + accountId_ + ":root"}});
}

void FakeAWSAccount::signInAsUser(const std::string& name, const std::string& path) {
    const auto& user = putUser(name, path);
    setCaller({{"UserId", user["UserId"]}, {"Account", accountId_}, {"Arn", user["Arn"]}});
}

void FakeAWSAccount::signInAsRole(const std::string& roleName, const std::string& sessionName) {
    const auto& role = putRole(roleName);
    setCaller({{"UserId", role["RoleId"].get<std::string>() + ":" + sessionName},
               {"Account", accountId_},
               {"Arn", "arn:aws:sts::" + accountId_ + ":assumed-role/" + roleName + "/" + sessionName}});
}

Json& FakeAWSAccount::putUser(const std::string& name, const std::string& path) {
    auto& users = state("iam")["users"];
    users[name] = {{"Path", "/" + path},
                   {"UserName", name},
                   {"UserId", newUserId()},
                   {"Arn", "arn:aws:iam::" + accountId_ + ":user/" + path + name}};
    return users[name];
}

Json& FakeAWSAccount::putRole(const std::string& name, const std::string& path) {
    auto& roles = state("iam")["roles"];
    roles[name] = {{"Path", "/" + path},
                   {"RoleName", name},
                   {"RoleId", newRoleId()},
                   {"Arn", "arn:aws:iam::" + accountId_ + ":role/" + path + name}};
    return roles[name];
}

void FakeAWSAccount::putFunction(const std::string& name, Function function) {
    functions_[name] = std::move(function);
}

void FakeAWSAccount::setFunctionError(const std::string& name, std::string error, Json payload) {
    functionErrors_[name] = {std::move(error), std::move(payload)};
}

Json& FakeAWSAccount::putApi(const std::string& apiId) {
    auto& apis = state("apigatewayv2")["apis"];
    apis[apiId] = {{"ApiId", apiId},
                   {"ApiEndpoint", "https://" + apiId + ".execute-api.us-west-2.amazonaws.com"},
                   {"Name", "BrindleVPN"},
                   {"ProtocolType", "HTTP"}};
    return apis[apiId];
}

Json& FakeAWSAccount::state(const std::string& service) {
    auto& document = state_[service];
    if (document.is_null()) document = Json::object();
    return document;
}

void FakeAWSAccount::addOperation(const std::string& service, const std::string& operation, Operation handler) {
    operations_[{service, operation}] = std::move(handler);
}

void FakeAWSAccount::failNext(const std::string& service, const std::string& operation, AWSFault fault, int times) {
    auto& queue = failures_[{service, operation}];
    for (int i = 0; i < times; ++i) queue.push_back(fault);
}

Json FakeAWSAccount::call(const std::string& service, const std::string& operation, const std::string& region,
                          const Json& params) {
    calls_.push_back({service, operation, region, params, std::nullopt});
    try {
        auto failures = failures_.find({service, operation});
        if (failures != failures_.end() && !failures->second.empty()) {
            auto fault = failures->second.front();
            failures->second.pop_front();
            throw fault;
        }
        const auto handler = operations_.find({service, operation});
        if (handler == operations_.end())
            throw AWSFault{"InvalidAction", "The fake account has no operation " + service + ":" + operation};
        return handler->second(*this, params);
    } catch (const AWSFault& fault) {
        calls_.back().fault = fault;
        throw;
    }
}

std::vector<AWSCall> FakeAWSAccount::calls(const std::string& service, const std::string& operation) const {
    std::vector<AWSCall> out;
    for (const auto& c : calls_) {
        if (c.service == service && c.operation == operation) out.push_back(c);
    }
    return out;
}

void FakeAWSAccount::addBuiltIns() {
    addOperation("sts", "GetCallerIdentity",
                 [](FakeAWSAccount& account, const Json&) { return account.state("sts")["caller"]; });
    addOperation("iam", "GetUser", [](FakeAWSAccount& account, const Json& params) {
        const auto name = requiredString(params, "UserName", "GetUser");
        const auto& users = account.state("iam")["users"];
        if (!users.is_object() || !users.contains(name))
            throw AWSFault{"NoSuchEntity", "The user with name " + name + " cannot be found."};
        return Json{{"User", users[name]}};
    });
    addOperation("iam", "GetRole", [](FakeAWSAccount& account, const Json& params) {
        const auto name = requiredString(params, "RoleName", "GetRole");
        const auto& roles = account.state("iam")["roles"];
        if (!roles.is_object() || !roles.contains(name))
            throw AWSFault{"NoSuchEntity", "The role with name " + name + " cannot be found."};
        return Json{{"Role", roles[name]}};
    });
    addOperation("apigatewayv2", "GetApi", [](FakeAWSAccount& account, const Json& params) {
        const auto id = requiredString(params, "ApiId", "GetApi");
        const auto& apis = account.state("apigatewayv2")["apis"];
        if (!apis.is_object() || !apis.contains(id)) throw AWSFault{"NotFoundException", "Invalid API identifier"};
        return apis[id];
    });
    addOperation("lambda", "Invoke", [](FakeAWSAccount& account, const Json& params) {
        const auto name = requiredString(params, "FunctionName", "Invoke");
        const auto function = account.functions_.find(name);
        if (function == account.functions_.end())
            throw AWSFault{"ResourceNotFoundException", "Function not found: " + name};
        Json payload = Json::object();
        if (const auto it = params.find("Payload"); it != params.end()) {
            if (!it->is_string()) throw AWSFault{"InvalidRequestContentException", "Payload must be text"};
            try {
                payload = Json::parse(it->get<std::string>());
            } catch (const Json::parse_error&) {
                throw AWSFault{"InvalidRequestContentException", "Could not parse request body into json"};
            }
        }
        Json response{{"StatusCode", 200}, {"ExecutedVersion", "$LATEST"}};
        if (const auto error = account.functionErrors_.find(name); error != account.functionErrors_.end()) {
            response["FunctionError"] = error->second.first;
            response["Payload"] = error->second.second.dump();
            return response;
        }
        // The script reads the payload as the bytes of a stream, as boto3 hands it over.
        response["Payload"] = function->second(payload).dump();
        return response;
    });
}

}  // namespace kelvo::fakes
