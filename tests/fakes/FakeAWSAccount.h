// One AWS account in memory, as the fake MCP server's scripts reach it through call_boto3. It is
// shared by the sign-in, installer, updater and recovery tests, which extend it:
//  - state: one JSON document per service (state("iam")["users"], state("cloudformation")...);
//    operations read and write it, tests arrange and inspect it;
//  - operations: addOperation(service, operation, handler) adds or replaces what one AWS API
//    operation does; the handler gets the account and the call's parameters and returns the
//    response object, or throws AWSFault as AWS refuses a call;
//  - scripted failures: failNext(service, operation, fault) refuses the next calls of one operation;
//  - the log: calls() holds every call with its region and parameters exactly as the script sent
//    them, refused ones included.
// Built in: sts GetCallerIdentity (the signed-in identity), iam GetUser and GetRole, lambda Invoke
// (functions are handlers on the payload) and apigatewayv2 GetApi.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::fakes {

// An AWS refusal: the error code and message botocore reports.
struct AWSFault {
    std::string code;
    std::string message;
};

struct AWSCall {
    std::string service;
    std::string operation;
    std::string region;
    nlohmann::ordered_json params;
    std::optional<AWSFault> fault;  // set when the call was refused
};

class FakeAWSAccount {
public:
    using Json = nlohmann::ordered_json;
    using Operation = std::function<Json(FakeAWSAccount& account, const Json& params)>;
    // A Lambda function: gets the parsed payload, returns the payload it answers with. Throwing
    // AWSFault refuses the invocation; a function error is returned with functionError().
    using Function = std::function<Json(const Json& payload)>;

    explicit FakeAWSAccount(std::string accountId = "123456789012");

    const std::string& accountId() const { return accountId_; }

    // --- who is signed in (what sts GetCallerIdentity answers) ---
    void signInAsRoot();
    // An IAM user (also added to iam's users); path like "team/" for ARNs with a path.
    void signInAsUser(const std::string& name, const std::string& path = "");
    // A role assumed by the user (the role is added to iam's roles).
    void signInAsRole(const std::string& roleName, const std::string& sessionName = "brindle");
    // Any caller reply at all, for replies AWS would never give.
    void setCaller(Json caller) { state("sts")["caller"] = std::move(caller); }

    // --- resources ---
    Json& putUser(const std::string& name, const std::string& path = "");
    Json& putRole(const std::string& name, const std::string& path = "");
    void putFunction(const std::string& name, Function function);
    Json& putApi(const std::string& apiId);
    // Makes the next invocations of a function answer with "FunctionError" and this payload.
    void setFunctionError(const std::string& name, std::string error, Json payload);

    // --- extension points ---
    Json& state(const std::string& service);
    void addOperation(const std::string& service, const std::string& operation, Operation handler);
    void failNext(const std::string& service, const std::string& operation, AWSFault fault, int times = 1);

    // --- the call itself (what call_boto3 reaches) ---
    // Logs the call, then answers it or throws AWSFault (scripted failure, unknown operation, or
    // the operation's own refusal).
    Json call(const std::string& service, const std::string& operation, const std::string& region, const Json& params);

    const std::vector<AWSCall>& calls() const { return calls_; }
    std::vector<AWSCall> calls(const std::string& service, const std::string& operation) const;
    void clearCalls() { calls_.clear(); }

    // Unique ids in AWS's forms.
    std::string newUserId();  // "AIDA" + 17 characters
    std::string newRoleId();  // "AROA" + 17 characters

private:
    void addBuiltIns();

    std::string accountId_;
    std::map<std::string, Json> state_;
    std::map<std::pair<std::string, std::string>, Operation> operations_;
    std::map<std::pair<std::string, std::string>, std::deque<AWSFault>> failures_;
    std::map<std::string, Function> functions_;
    std::map<std::string, std::pair<std::string, Json>> functionErrors_;
    std::vector<AWSCall> calls_;
    int nextId_ = 1;
};

}  // namespace kelvo::fakes
