/*
 * Installs change-set operations on a FakeAWSAccount as lambdas that read and write the shared
 * JSON under state("cloudformation"), with helpers that find stacks and change sets or throw
 * AWS-style faults. Scripts are one-shot and must be set before the call they shape.
 * CreateChangeSet takes and clears "nextChangeSet", and DescribeChangeSet counts its
 * pendingDescriptions down before applying its finalStatus. ExecuteChangeSet needs an AVAILABLE
 * set, marks the stack UPDATE_IN_PROGRESS and moves "nextUpdate" into "updates". DescribeStacks by
 * name then steps that update. install must run before any operation is called.
 */
#include "tests/fakes/FakeCloudFormationChangeSets.h"

#include "tests/fakes/FakeS3.h"

namespace kelvo::fakes {

namespace {

using Json = nlohmann::ordered_json;

// Builds the fault, but does not throw it. Callers throw the result, so every input error shares
// the "ValidationError" code.
AWSFault validation(const std::string& message) {
    return AWSFault{"ValidationError", message};
}

// Gives an empty string both when the key is absent and when its value is not a string. For
// example, {"StackName": 5} yields "", so lookups fail with a not-found fault rather than a JSON
// type error.
std::string text(const Json& params, const char* key) {
    const auto it = params.find(key);
    return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The reference points into the "stacks" array, so it stays valid only until that array is
// resized.
Json& stackOrFail(FakeAWSAccount& account, const std::string& nameOrId) {
    Json* found = FakeCloudFormationChangeSets::stack(account, nameOrId);
    if (!found) throw validation("Stack with id " + nameOrId + " does not exist");
    return *found;
}

// The stack lookup runs first, so a missing stack gives ValidationError before any change-set
// check. A set stored under the same name but for another stack (different StackId) is reported as
// ChangeSetNotFound, just like an absent one.
Json& changeSetOrFail(FakeAWSAccount& account, const Json& params) {
    auto& sets = account.state("cloudformation")["changeSets"];
    const auto name = text(params, "ChangeSetName");
    const auto& owner = stackOrFail(account, text(params, "StackName"));
    if (!sets.is_object() || !sets.contains(name) || sets[name]["StackId"] != owner["StackId"])
        throw AWSFault{"ChangeSetNotFound", "ChangeSet [" + name + "] does not exist"};
    return sets[name];
}

// The S3 object a virtual-hosted https URL names, or null.
Json templateObject(FakeAWSAccount& account, const std::string& url) {
    const std::string scheme = "https://";
    const std::string endpoint = ".s3.us-west-2.amazonaws.com/";
    if (!url.starts_with(scheme)) return Json();
    const auto at = url.find(endpoint);
    if (at == std::string::npos) return Json();
    const auto bucket = url.substr(scheme.size(), at - scheme.size());
    // CreateChangeSet treats a null answer from FakeS3 as an unsupported URL.
    return FakeS3::object(account, bucket, url.substr(at + endpoint.size()));
}

// Moves the stack's update along by one description.
void stepUpdate(FakeAWSAccount& account, Json& stack) {
    auto& updates = account.state("cloudformation")["updates"];
    const auto name = stack["StackName"].get<std::string>();
    if (!updates.is_object() || !updates.contains(name)) return;
    auto& update = updates[name];
    // Each description while pendingDescriptions is above zero only decrements it. With 2 pending,
    // the first two descriptions leave the stack as ExecuteChangeSet set it, and the third applies
    // finalStatus.
    if (update["pendingDescriptions"].get<int>() > 0) {
        update["pendingDescriptions"] = update["pendingDescriptions"].get<int>() - 1;
        return;
    }
    stack["StackStatus"] = update["finalStatus"];
    // The outputs are merged into a copy and written back whole. Every entry with a matching
    // OutputKey gets the new value, and unmatched keys are appended in the script's order.
    auto outputs = stack.value("Outputs", Json::array());
    for (const auto& [key, value] : update["outputs"].items()) {
        bool replaced = false;
        for (auto& output : outputs)
            if (output.value("OutputKey", "") == key) output["OutputValue"] = value, replaced = true;
        if (!replaced) outputs.push_back(Json{{"OutputKey", key}, {"OutputValue", value}});
    }
    stack["Outputs"] = outputs;
    // Erasing the finished update means later descriptions no longer change the stack.
    updates.erase(name);
}

}  // namespace

// Returns the first entry whose StackName or StackId equals the argument, whatever its status.
// Gives nullptr when "stacks" is not an array. The pointer is invalidated when the array grows.
Json* FakeCloudFormationChangeSets::stack(FakeAWSAccount& account, const std::string& nameOrId) {
    auto& stacks = account.state("cloudformation")["stacks"];
    if (!stacks.is_array()) return nullptr;
    for (auto& s : stacks)
        if (s.value("StackName", "") == nameOrId || s.value("StackId", "") == nameOrId) return &s;
    return nullptr;
}

void FakeCloudFormationChangeSets::scriptChangeSet(FakeAWSAccount& account, Json changes, int pendingDescriptions,
                                                   const std::string& finalStatus) {
    // Replaces any earlier script that no CreateChangeSet has used yet.
    account.state("cloudformation")["nextChangeSet"] = Json{
        {"Changes", std::move(changes)}, {"pendingDescriptions", pendingDescriptions}, {"finalStatus", finalStatus}};
}

void FakeCloudFormationChangeSets::scriptStackUpdate(FakeAWSAccount& account, const std::string& finalStatus,
                                                     Json outputs, int pendingDescriptions) {
    // Replaces any unused earlier script. Only the next ExecuteChangeSet takes it.
    account.state("cloudformation")["nextUpdate"] = Json{
        {"finalStatus", finalStatus}, {"outputs", std::move(outputs)}, {"pendingDescriptions", pendingDescriptions}};
}

void FakeCloudFormationChangeSets::install(FakeAWSAccount& account) {
    // Every key exists from the start, so operations never add one while they hold a member.
    auto& initial = account.state("cloudformation");
    // Keys a test already arranged are kept. Only "stacks" is an array; the other entries are maps
    // keyed by name.
    for (const char* key : {"stacks", "templates", "resources", "changeSets", "updates"})
        if (!initial.contains(key)) initial[key] = std::string(key) == "stacks" ? Json::array() : Json::object();
    // Null means the next create or execute uses its built-in defaults.
    for (const char* key : {"nextChangeSet", "nextUpdate"})
        if (!initial.contains(key)) initial[key] = nullptr;
    account.addOperation("cloudformation", "DescribeStacks", [](FakeAWSAccount& a, const Json& params) {
        auto& stacks = a.state("cloudformation")["stacks"];
        // Restores an array if a test replaced "stacks" with something else.
        if (!stacks.is_array()) stacks = Json::array();
        if (params.contains("StackName")) {
            Json& found = stackOrFail(a, text(params, "StackName"));
            stepUpdate(a, found);
            return Json{{"Stacks", Json::array({found})}};
        }
        const auto& state = a.state("cloudformation");
        // Without "pageSize" everything fits one page. A size of 0 is raised to 1 by the loop
        // bound below.
        const std::size_t pageSize = state.contains("pageSize") ? state["pageSize"].get<std::size_t>() : stacks.size();
        std::size_t start = 0;
        if (params.contains("NextToken")) {
            const auto token = text(params, "NextToken");
            // Tokens are "page-N", where N is the start index. For example, with 5 stacks and page
            // size 2, the tokens returned are "page-2", then "page-4", and the last page (stack 4)
            // carries none.
            if (!token.starts_with("page-")) throw validation("Invalid NextToken");
            start = std::stoul(token.substr(5));
        }
        // Listing pages never steps pending updates; only a lookup by StackName does.
        Json page = Json::array();
        for (std::size_t i = start; i < stacks.size() && i < start + std::max<std::size_t>(pageSize, 1); ++i)
            page.push_back(stacks[i]);
        Json reply{{"Stacks", page}};
        if (start + page.size() < stacks.size()) reply["NextToken"] = "page-" + std::to_string(start + page.size());
        return reply;
    });
    account.addOperation("cloudformation", "GetTemplate", [](FakeAWSAccount& a, const Json& params) {
        const auto& found = stackOrFail(a, text(params, "StackName"));
        auto& templates = a.state("cloudformation")["templates"];
        const auto name = found["StackName"].get<std::string>();
        // Without a stored template the body is the text "{}". The lookup uses the stack's own
        // name, so a call by id finds the same entry.
        return Json{{"TemplateBody", templates.contains(name) ? templates[name] : Json("{}")},
                    {"StagesAvailable", Json::array({"Original", "Processed"})}};
    });
    account.addOperation("cloudformation", "DescribeStackResource", [](FakeAWSAccount& a, const Json& params) {
        const auto& found = stackOrFail(a, text(params, "StackName"));
        auto& resources = a.state("cloudformation")["resources"];
        const auto name = found["StackName"].get<std::string>();
        const auto logical = text(params, "LogicalResourceId");
        // Both the stack's entry and the logical id must exist. Either missing gives the same
        // ValidationError.
        if (!resources.contains(name) || !resources[name].contains(logical))
            throw validation("Resource " + logical + " does not exist for stack " + name);
        return Json{{"StackResourceDetail", resources[name][logical]}};
    });
    account.addOperation("cloudformation", "CreateChangeSet", [](FakeAWSAccount& a, const Json& params) {
        // Copies, not references: the state's objects keep their members in vectors that move.
        const Json owner = stackOrFail(a, text(params, "StackName"));
        const auto name = text(params, "ChangeSetName");
        auto& state = a.state("cloudformation");
        // Checks run in a fixed order, so the first failing one decides the fault: stack, name,
        // type, template object, capability.
        if (state["changeSets"].contains(name))
            throw AWSFault{"AlreadyExistsException", "ChangeSet " + name + " already exists"};
        if (text(params, "ChangeSetType") != "UPDATE") throw validation("Only UPDATE change sets are expected here");
        if (templateObject(a, text(params, "TemplateURL")).is_null())
            throw validation("TemplateURL must be a supported URL.");
        const auto capabilities = params.value("Capabilities", Json::array());
        // Only CAPABILITY_NAMED_IAM is accepted. CAPABILITY_IAM alone is refused.
        if (std::find(capabilities.begin(), capabilities.end(), Json("CAPABILITY_NAMED_IAM")) == capabilities.end())
            throw AWSFault{"InsufficientCapabilitiesException", "Requires capabilities : [CAPABILITY_NAMED_IAM]"};
        // The default script has no changes and reaches CREATE_COMPLETE on the first description.
        Json script =
            state.contains("nextChangeSet") && !state["nextChangeSet"].is_null()
                ? state["nextChangeSet"]
                : Json{{"Changes", Json::array()}, {"pendingDescriptions", 0}, {"finalStatus", "CREATE_COMPLETE"}};
        state["nextChangeSet"] = nullptr;
        // The suffix is the number of stored change sets plus one; for example, the first set "cs"
        // ends in "changeSet/cs/1".
        const auto id = "arn:aws:cloudformation:us-west-2:" + a.accountId() + ":changeSet/" + name + "/" +
                        std::to_string(state["changeSets"].size() + 1);
        // The set keeps its script and TemplateURL internally. DescribeChangeSet strips both from
        // its reply.
        state["changeSets"][name] = Json{{"ChangeSetName", name},
                                         {"ChangeSetId", id},
                                         {"StackId", owner["StackId"]},
                                         {"StackName", owner["StackName"]},
                                         {"Parameters", params.value("Parameters", Json::array())},
                                         {"TemplateURL", params["TemplateURL"]},
                                         {"Status", "CREATE_PENDING"},
                                         {"ExecutionStatus", "UNAVAILABLE"},
                                         {"Changes", script["Changes"]},
                                         {"script", script}};
        return Json{{"Id", id}, {"StackId", owner["StackId"]}};
    });
    account.addOperation("cloudformation", "DescribeChangeSet", [](FakeAWSAccount& a, const Json& params) {
        auto& set = changeSetOrFail(a, params);
        auto& script = set["script"];
        // Only a pending set advances. With pendingDescriptions 1, the first description shows
        // CREATE_PENDING and the second applies finalStatus. Only CREATE_COMPLETE makes the set
        // executable, so a "FAILED" script leaves it UNAVAILABLE.
        if (set["Status"] == "CREATE_PENDING") {
            if (script["pendingDescriptions"].get<int>() > 0) {
                script["pendingDescriptions"] = script["pendingDescriptions"].get<int>() - 1;
            } else {
                set["Status"] = script["finalStatus"];
                set["ExecutionStatus"] = set["Status"] == "CREATE_COMPLETE" ? "AVAILABLE" : "UNAVAILABLE";
            }
        }
        Json reply = set;
        reply.erase("script");
        reply.erase("TemplateURL");
        return reply;
    });
    account.addOperation("cloudformation", "ExecuteChangeSet", [](FakeAWSAccount& a, const Json& params) {
        auto& set = changeSetOrFail(a, params);
        // After one execution the set reads EXECUTE_IN_PROGRESS, so executing it again is refused.
        // Nothing here moves it on to EXECUTE_COMPLETE.
        if (set["ExecutionStatus"] != "AVAILABLE")
            throw AWSFault{"InvalidChangeSetStatusException", "ChangeSet [" + set["ChangeSetId"].get<std::string>() +
                                                                  "] cannot be executed in its current status of [" +
                                                                  set["Status"].get<std::string>() + "]"};
        set["ExecutionStatus"] = "EXECUTE_IN_PROGRESS";
        const auto stackId = set["StackId"].get<std::string>();
        // The parameters are copied out before the stack lookup. The stack's parameters are
        // replaced at once, while its status waits on the update.
        const Json parameters = set["Parameters"];
        auto& owner = stackOrFail(a, stackId);
        owner["StackStatus"] = "UPDATE_IN_PROGRESS";
        owner["Parameters"] = parameters;
        const auto stackName = owner["StackName"].get<std::string>();
        auto& state = a.state("cloudformation");
        // The default update has no outputs and reaches UPDATE_COMPLETE at the stack's first
        // description by name.
        Json update =
            state.contains("nextUpdate") && !state["nextUpdate"].is_null()
                ? state["nextUpdate"]
                : Json{{"finalStatus", "UPDATE_COMPLETE"}, {"outputs", Json::object()}, {"pendingDescriptions", 0}};
        state["nextUpdate"] = nullptr;
        // Keyed by stack name, so a second execution replaces an unfinished update of the same
        // stack.
        state["updates"][stackName] = update;
        return Json::object();
    });
    account.addOperation("cloudformation", "DeleteChangeSet", [](FakeAWSAccount& a, const Json& params) {
        const auto& set = changeSetOrFail(a, params);
        // Pending, available or failed sets can be deleted; executed ones cannot.
        if (set["ExecutionStatus"] == "EXECUTE_IN_PROGRESS" || set["ExecutionStatus"] == "EXECUTE_COMPLETE")
            throw AWSFault{"InvalidChangeSetStatusException", "An executed change set cannot be deleted"};
        a.state("cloudformation")["changeSets"].erase(text(params, "ChangeSetName"));
        return Json::object();
    });
}

}  // namespace kelvo::fakes
