/*
 * Emulates the CloudFormation stack API inside a fake AWS account for tests. The constructor
 * registers CreateStack, DescribeStacks, DeleteStack and ListStacks handlers, and they all read
 * and write one JSON array of stacks held in the account's "cloudformation" state. A create
 * validates the request, stores a CREATE_IN_PROGRESS stack, and records a pending entry keyed by
 * StackId. Later DescribeStacks and ListStacks reads call advance, which finishes that create once
 * its Progress says it is due, either by elapsed time or by number of reads. Per-name settings for
 * progress and outputs are taken up when a stack of that name is created or finished, so tests may
 * set them before the create call.
 */
#include "tests/fakes/FakeCloudFormation.h"

#include <cstdio>
#include <ctime>
#include <set>

namespace kelvo::fakes {

namespace {

using Json = FakeCloudFormation::Json;

// Upper bound on TemplateBody length: a body of 51,200 characters passes, and one of 51,201 fails
// with the validation message in create.
constexpr std::size_t kTemplateBodyLimit = 51'200;

// Returns an empty string when the key is absent or not a string, so callers cannot tell a missing
// value from an empty one.
std::string text(const Json& params, const char* key) {
    const auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Throws an AWS-style ValidationError when the value is missing, is not a string, or is empty;
// otherwise behaves like text.
std::string required(const Json& params, const char* key) {
    const auto it = params.find(key);
    if (it == params.end() || !it->is_string() || it->get<std::string>().empty())
        throw AWSFault{"ValidationError", std::string("1 validation error detected: Value null at '") + key +
                                              "' failed to satisfy constraint: Member must not be null"};
    return it->get<std::string>();
}

// rfind(prefix, 0) == 0 is a starts-with test, so any type in the AWS::IAM namespace counts.
bool isIAMResource(const Json& resource) {
    if (!resource.is_object()) return false;
    const auto type = resource.find("Type");
    return type != resource.end() && type->is_string() && type->get<std::string>().rfind("AWS::IAM::", 0) == 0;
}

// Only the presence of a name key matters; its value is never inspected.
bool hasNamedIAM(const Json& resource) {
    const auto props = resource.find("Properties");
    if (props == resource.end() || !props->is_object()) return false;
    for (const char* key :
         {"RoleName", "UserName", "GroupName", "PolicyName", "ManagedPolicyName", "InstanceProfileName"})
        if (props->contains(key)) return true;
    return false;
}

// What AWS requires of the capabilities for this template: "" when nothing is missing.
std::string missingCapability(const Json& templ, const Json& capabilities) {
    // Non-string entries in Capabilities are ignored.
    std::set<std::string> given;
    if (capabilities.is_array())
        for (const auto& c : capabilities)
            if (c.is_string()) given.insert(c.get<std::string>());
    bool iam = false, named = false;
    if (const auto resources = templ.find("Resources"); resources != templ.end() && resources->is_object()) {
        for (const auto& [key, resource] : resources->items()) {
            if (!isIAMResource(resource)) continue;
            iam = true;
            named = named || hasNamedIAM(resource);
        }
    }
    // Named IAM needs CAPABILITY_NAMED_IAM itself, while plain IAM accepts either capability. For
    // example, an AWS::IAM::Role with RoleName and Capabilities ["CAPABILITY_IAM"] returns
    // "CAPABILITY_NAMED_IAM".
    if (named && !given.count("CAPABILITY_NAMED_IAM")) return "CAPABILITY_NAMED_IAM";
    if (iam && !given.count("CAPABILITY_IAM") && !given.count("CAPABILITY_NAMED_IAM")) return "CAPABILITY_IAM";
    return {};
}

// Every given key the template does not declare goes into one error. After that, every declared
// key that has neither a given value nor a Default goes into a second error. The result lists the
// parameters in the iteration order of the template's Parameters object.
Json checkedParameters(const Json& templ, const Json& given) {
    const auto declared = templ.find("Parameters");
    const bool hasDeclared = declared != templ.end() && declared->is_object();
    std::map<std::string, std::string> values;
    if (given.is_array()) {
        std::string unknown;
        for (const auto& p : given) {
            const auto key = text(p, "ParameterKey");
            // Without a Parameters object in the template, every given parameter is unknown. A key
            // given twice keeps its last value.
            if (!hasDeclared || !declared->contains(key)) unknown += (unknown.empty() ? "" : ", ") + key;
            values[key] = text(p, "ParameterValue");
        }
        if (!unknown.empty())
            throw AWSFault{"ValidationError", "Parameters: [" + unknown + "] do not exist in the template"};
    }
    Json out = Json::array();
    std::string missing;
    if (hasDeclared) {
        for (const auto& [key, declaration] : declared->items()) {
            if (const auto v = values.find(key); v != values.end()) {
                out.push_back({{"ParameterKey", key}, {"ParameterValue", v->second}});
            } else if (declaration.is_object() && declaration.contains("Default")) {
                // Non-string defaults are rendered with dump, so a Default of 3 becomes "3" and
                // true becomes "true".
                const auto& d = declaration["Default"];
                out.push_back(
                    {{"ParameterKey", key}, {"ParameterValue", d.is_string() ? d.get<std::string>() : d.dump()}});
            } else {
                missing += (missing.empty() ? "" : ", ") + key;
            }
        }
    }
    if (!missing.empty()) throw AWSFault{"ValidationError", "Parameters: [" + missing + "] must have values"};
    return out;
}

}  // namespace

// The handlers capture this, so the fake must outlive any use of these operations through the
// account.
FakeCloudFormation::FakeCloudFormation(FakeAWSAccount& account, const Clock& clock) : account_(account), clock_(clock) {
    account_.addOperation("cloudformation", "CreateStack",
                          [this](FakeAWSAccount&, const Json& params) { return create(params); });
    account_.addOperation("cloudformation", "DescribeStacks",
                          [this](FakeAWSAccount&, const Json& params) { return describe(params); });
    account_.addOperation("cloudformation", "DeleteStack",
                          [this](FakeAWSAccount&, const Json& params) { return remove(params); });
    account_.addOperation("cloudformation", "ListStacks",
                          [this](FakeAWSAccount&, const Json& params) { return list(params); });
}

// Creates the array on first use. Pointers returned by the find methods point into this array, so
// appending a stack may move the elements they refer to.
Json& FakeCloudFormation::stacks() {
    auto& s = account_.state("cloudformation")["stacks"];
    if (!s.is_array()) s = Json::array();
    return s;
}

// Scans in insertion order. Deleted entries stay in the array, so a name may appear many times,
// but at most one of those entries is live because create refuses a second one.
Json* FakeCloudFormation::findLive(const std::string& nameOrId) {
    for (auto& s : stacks()) {
        if (s["StackStatus"] == "DELETE_COMPLETE") continue;
        if (s["StackName"] == nameOrId || s["StackId"] == nameOrId) return &s;
    }
    return nullptr;
}

// Checking live stacks first means a name reused after a deletion resolves to the new stack.
Json* FakeCloudFormation::findAny(const std::string& nameOrId) {
    if (auto* live = findLive(nameOrId)) return live;
    // A deleted stack is found by its id only, as in AWS.
    for (auto& s : stacks())
        if (s["StackId"] == nameOrId) return &s;
    return nullptr;
}

Json* FakeCloudFormation::stack(const std::string& stackName) {
    return findLive(stackName);
}

// Formats the clock's seconds as UTC with a fixed "+00:00" offset. gmtime_r is the POSIX reentrant
// form.
std::string FakeCloudFormation::timestamp() const {
    const auto seconds = static_cast<std::time_t>(clock_.now());
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return out;
}

Json FakeCloudFormation::create(const Json& params) {
    const auto name = required(params, "StackName");
    const auto token = text(params, "ClientRequestToken");
    // A live stack with this name blocks creation unless the request carries the same non-empty
    // ClientRequestToken.
    if (auto* existing = findLive(name)) {
        // A retried create with the same token is the same request, as long as it is remembered.
        if (!token.empty() && (*existing)["ClientRequestToken"] == token) return {{"StackId", (*existing)["StackId"]}};
        throw AWSFault{"AlreadyExistsException", "Stack [" + name + "] already exists"};
    }
    const auto body = text(params, "TemplateBody");
    if (body.empty() && text(params, "TemplateURL").empty())
        throw AWSFault{"ValidationError", "Either Template URL or Template Body must be specified."};
    if (body.size() > kTemplateBodyLimit)
        throw AWSFault{"ValidationError",
                       "1 validation error detected: Value at 'templateBody' failed to satisfy "
                       "constraint: Member must have length less than or equal to 51200"};
    Json templ = Json::object();
    // A TemplateURL is resolved only through templates_. An unknown URL leaves templ as an empty
    // object, which passes the capability check but declares no parameters, so any given
    // Parameters are then rejected as unknown.
    if (const auto known = templates_.find(text(params, "TemplateURL")); body.empty() && known != templates_.end()) {
        templ = known->second;
    } else if (!body.empty()) {
        // Parsing with exceptions off yields a discarded value on malformed JSON; that value is
        // not an object, so it falls into the error below.
        templ = Json::parse(body, nullptr, false);
        if (!templ.is_object()) throw AWSFault{"ValidationError", "Template format error: JSON not well-formed."};
        if (!templ.contains("Resources") || !templ["Resources"].is_object() || templ["Resources"].empty())
            throw AWSFault{"ValidationError", "Template format error: At least one Resources member must be defined."};
    }
    const auto capabilities = params.contains("Capabilities") ? params["Capabilities"] : Json::array();
    if (const auto missing = missingCapability(templ, capabilities); !missing.empty())
        throw AWSFault{"InsufficientCapabilitiesException", "Requires capabilities : [" + missing + "]"};
    // Parameters are checked after capabilities, so a template that fails both reports the
    // capability fault.
    auto parameters = checkedParameters(templ, params.contains("Parameters") ? params["Parameters"] : Json::array());

    char suffix[40];
    // The counter fills both fields: when nextStack_ is 7 the suffix is
    // "00000007-0000-4000-8000-000000000007". The region in the ARN is fixed.
    std::snprintf(suffix, sizeof suffix, "%08d-0000-4000-8000-%012d", nextStack_, nextStack_);
    ++nextStack_;
    const auto id = "arn:aws:cloudformation:us-west-2:" + account_.accountId() + ":stack/" + name + "/" + suffix;
    Json stack = {{"StackId", id},
                  {"StackName", name},
                  {"Parameters", parameters},
                  {"CreationTime", timestamp()},
                  {"StackStatus", "CREATE_IN_PROGRESS"},
                  {"Capabilities", capabilities},
                  {"Tags", params.contains("Tags") ? params["Tags"] : Json::array()},
                  {"Outputs", Json::array()}};
    if (params.contains("TimeoutInMinutes")) stack["TimeoutInMinutes"] = params["TimeoutInMinutes"];
    stack["OnFailure"] = params.contains("OnFailure") ? params["OnFailure"] : Json("ROLLBACK");
    if (!token.empty()) stack["ClientRequestToken"] = token;
    if (templ.contains("Description")) stack["Description"] = templ["Description"];
    // Literal outputs of the template, shown once complete.
    Json literal = Json::array();
    if (const auto outs = templ.find("Outputs"); outs != templ.end() && outs->is_object())
        for (const auto& [key, out] : outs->items())
            if (out.is_object() && out.contains("Value") && out["Value"].is_string())
                literal.push_back({{"OutputKey", key}, {"OutputValue", out["Value"]}});
    stack["TemplateOutputs"] = literal;
    stacks().push_back(stack);

    const auto own = progress_.find(name);
    // Progress comes from setProgress for this name, else from the default; the start time anchors
    // timed progress.
    pending_[id] = {own != progress_.end() ? own->second : defaultProgress_, clock_.now()};
    // Hooks get a copy, so a hook that adds stacks cannot leave them holding a reference into a
    // moved array.
    const Json created = stacks().back();
    // Each hook whose prefix starts the stack name is called once; an empty prefix matches every
    // stack.
    for (const auto& [prefix, hook] : hooks_) {
        if (name.rfind(prefix, 0) != 0) continue;
        std::map<std::string, std::string> values;
        for (const auto& p : parameters) values[text(p, "ParameterKey")] = text(p, "ParameterValue");
        hook(created, values);
    }
    return {{"StackId", id}};
}

// Erasing the pending entry first stops advance from finishing the same stack a second time.
void FakeCloudFormation::finishCreate(Json& stack, bool failed, const std::string& reason) {
    pending_.erase(stack["StackId"].get<std::string>());
    if (failed) {
        const auto onFailure = stack.value("OnFailure", std::string("ROLLBACK"));
        // DELETE gives DELETE_COMPLETE with a DeletionTime, DO_NOTHING gives CREATE_FAILED, and
        // any other value gives ROLLBACK_COMPLETE.
        stack["StackStatus"] = onFailure == "DELETE"       ? "DELETE_COMPLETE"
                               : onFailure == "DO_NOTHING" ? "CREATE_FAILED"
                                                           : "ROLLBACK_COMPLETE";
        stack["StackStatusReason"] = reason;
        if (stack["StackStatus"] == "DELETE_COMPLETE") stack["DeletionTime"] = timestamp();
        return;
    }
    stack["StackStatus"] = "CREATE_COMPLETE";
    // Outputs set by the test are laid over the template's literal outputs: a matching key
    // replaces the value and a new key is appended. Template Url="a" with set outputs {Url:"b",
    // Arn:"c"} gives [Url=b, Arn=c].
    Json outputs = stack.contains("TemplateOutputs") ? stack["TemplateOutputs"] : Json::array();
    if (const auto own = outputs_.find(stack["StackName"].get<std::string>()); own != outputs_.end()) {
        for (const auto& [key, value] : own->second) {
            bool replaced = false;
            for (auto& o : outputs)
                if (o["OutputKey"] == key) o["OutputValue"] = value, replaced = true;
            if (!replaced) outputs.push_back({{"OutputKey", key}, {"OutputValue", value}});
        }
    }
    stack["Outputs"] = outputs;
}

void FakeCloudFormation::advance(Json& stack) {
    const auto it = pending_.find(stack["StackId"].get<std::string>());
    if (it == pending_.end()) return;
    auto& [progress, startedAt] = it->second;
    // Manual progress stays pending until complete, fail, setStatus or DeleteStack acts on the
    // stack.
    if (progress.manual) return;
    const bool timed = progress.secondsInProgress > 0;
    // The read count is tested before it is decremented. With readsInProgress 2, the first two
    // reads see 2 and 1 and do not finish the create; the third read sees 0 and finishes it. With
    // 0, the first read finishes it.
    const bool due = timed ? clock_.now() >= startedAt + progress.secondsInProgress : progress.readsInProgress-- <= 0;
    if (due)
        finishCreate(stack, progress.fails, progress.reason.empty() ? "Resource creation failed" : progress.reason);
}

namespace {
// A stack as DescribeStacks shows it: without the fake's own bookkeeping.
Json described(const Json& stack) {
    Json out = stack;
    out.erase("TemplateOutputs");
    out.erase("OnFailure");
    out.erase("ClientRequestToken");
    // Outputs are shown only for completed stacks.
    if (out["StackStatus"] != "CREATE_COMPLETE" && out["StackStatus"] != "UPDATE_COMPLETE") out.erase("Outputs");
    return out;
}
}  // namespace

// NextToken has the form "page-N", where N is the index of the first item. Returns a half-open
// range. With pageSize_ 2, count 5 and token "page-2", the range is {2,4}, and the caller then
// hands out "page-4".
std::pair<int, int> FakeCloudFormation::page(const Json& params, int count) const {
    int first = 0;
    if (const auto token = text(params, "NextToken"); !token.empty()) {
        if (token.rfind("page-", 0) != 0) throw AWSFault{"ValidationError", "Invalid NextToken"};
        try {
            first = std::stoi(token.substr(5));
        } catch (const std::exception&) {
            throw AWSFault{"ValidationError", "Invalid NextToken"};
        }
        // N equal to count is accepted and yields an empty page.
        if (first < 0 || first > count) throw AWSFault{"ValidationError", "Invalid NextToken"};
    }
    return {first, std::min(count, first + pageSize_)};
}

Json FakeCloudFormation::describe(const Json& params) {
    const auto name = text(params, "StackName");
    if (!name.empty()) {
        auto* s = findAny(name);
        if (!s) throw AWSFault{"ValidationError", "Stack with id " + name + " does not exist"};
        advance(*s);
        // advance can turn the stack DELETE_COMPLETE when OnFailure is DELETE. A stack looked up
        // by name then reports as missing, while a lookup by exact StackId still returns it.
        if ((*s)["StackStatus"] == "DELETE_COMPLETE" && (*s)["StackId"] != name)
            throw AWSFault{"ValidationError", "Stack with id " + name + " does not exist"};
        return {{"Stacks", Json::array({described(*s)})}};
    }
    // Without a name, every stack is advanced, and deleted stacks are dropped before paging.
    std::vector<Json*> live;
    for (auto& s : stacks()) {
        advance(s);
        if (s["StackStatus"] != "DELETE_COMPLETE") live.push_back(&s);
    }
    const auto [first, end] = page(params, static_cast<int>(live.size()));
    Json out = {{"Stacks", Json::array()}};
    for (int i = first; i < end; ++i) out["Stacks"].push_back(described(*live[i]));
    if (end < static_cast<int>(live.size())) out["NextToken"] = "page-" + std::to_string(end);
    return out;
}

// The entry is never removed from the array; it stays as DELETE_COMPLETE so it can still be found
// by id.
Json FakeCloudFormation::remove(const Json& params) {
    const auto name = required(params, "StackName");
    // Deleting a stack that does not exist succeeds, as in AWS.
    if (auto* s = findLive(name)) {
        // Erasing the pending entry keeps a later read from turning the deleted stack back into a
        // completed or failed one.
        pending_.erase((*s)["StackId"].get<std::string>());
        (*s)["StackStatus"] = "DELETE_COMPLETE";
        (*s)["DeletionTime"] = timestamp();
    }
    return Json::object();
}

Json FakeCloudFormation::list(const Json& params) {
    std::set<std::string> filter;
    if (const auto f = params.find("StackStatusFilter"); f != params.end() && f->is_array())
        for (const auto& v : *f)
            if (v.is_string()) filter.insert(v.get<std::string>());
    std::vector<Json*> chosen;
    for (auto& s : stacks()) {
        advance(s);
        // Unlike DescribeStacks, ListStacks includes deleted stacks unless a filter leaves them
        // out; an empty filter keeps every stack.
        if (filter.empty() || filter.count(s["StackStatus"].get<std::string>())) chosen.push_back(&s);
    }
    const auto [first, end] = page(params, static_cast<int>(chosen.size()));
    Json out = {{"StackSummaries", Json::array()}};
    for (int i = first; i < end; ++i) {
        const auto& s = *chosen[i];
        // A stack a test put in place may lack fields: a const read of a missing key is undefined.
        Json summary = Json::object();
        for (const char* key : {"StackId", "StackName", "CreationTime", "StackStatus"})
            if (s.contains(key)) summary[key] = s[key];
        if (s.contains("DeletionTime")) summary["DeletionTime"] = s["DeletionTime"];
        if (s.contains("Description")) summary["TemplateDescription"] = s["Description"];
        if (s.contains("StackStatusReason")) summary["StackStatusReason"] = s["StackStatusReason"];
        out["StackSummaries"].push_back(summary);
    }
    if (end < static_cast<int>(chosen.size())) out["NextToken"] = "page-" + std::to_string(end);
    return out;
}

// Outputs for a stack that is already CREATE_COMPLETE are applied at once by running finishCreate
// again; otherwise they are applied when the create finishes.
void FakeCloudFormation::setOutputs(const std::string& stackName, const std::map<std::string, std::string>& outputs) {
    outputs_[stackName] = outputs;
    if (auto* s = findLive(stackName); s && (*s)["StackStatus"] == "CREATE_COMPLETE") finishCreate(*s, false, {});
}

// Also replaces the progress of a create that is still pending, but keeps its original start time,
// so timed progress still counts from the create.
void FakeCloudFormation::setProgress(const std::string& stackName, Progress progress) {
    progress_[stackName] = progress;
    if (auto* s = findLive(stackName))
        if (auto it = pending_.find((*s)["StackId"].get<std::string>()); it != pending_.end())
            it->second.first = std::move(progress);
}

// Finishes the create whatever its progress says, even for a stack that is not pending.
void FakeCloudFormation::complete(const std::string& stackName) {
    if (auto* s = findLive(stackName)) finishCreate(*s, false, {});
}

void FakeCloudFormation::fail(const std::string& stackName, const std::string& reason) {
    if (auto* s = findLive(stackName)) finishCreate(*s, true, reason);
}

// Dropping the pending entry keeps advance from overwriting the forced status.
void FakeCloudFormation::setStatus(const std::string& stackName, const std::string& status) {
    if (auto* s = findLive(stackName)) {
        pending_.erase((*s)["StackId"].get<std::string>());
        (*s)["StackStatus"] = status;
    }
}

// Adds a stack directly, with no validation, no pending entry and no hooks. The given fields
// override the defaults. It uses the same counter as create, so ids do not collide, and the
// returned reference is valid only until the next append.
Json& FakeCloudFormation::putStack(const std::string& stackName, Json fields) {
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, "%08d-0000-4000-8000-%012d", nextStack_, nextStack_);
    ++nextStack_;
    Json stack = {
        {"StackId", "arn:aws:cloudformation:us-west-2:" + account_.accountId() + ":stack/" + stackName + "/" + suffix},
        {"StackName", stackName},
        {"Parameters", Json::array()},
        {"CreationTime", timestamp()},
        {"StackStatus", "CREATE_COMPLETE"},
        {"Tags", Json::array()},
        {"Outputs", Json::array()}};
    for (const auto& [key, value] : fields.items()) stack[key] = value;
    stacks().push_back(stack);
    return stacks().back();
}

}  // namespace kelvo::fakes
