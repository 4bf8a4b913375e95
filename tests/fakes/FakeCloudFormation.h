// CloudFormation stacks in a FakeAWSAccount: CreateStack, DescribeStacks, DeleteStack and
// ListStacks, answered as AWS answers them, with the stacks kept in
// account.state("cloudformation")["stacks"] (deleted stacks stay there with "DELETE_COMPLETE",
// as ListStacks shows them).
//
// What AWS checks, this checks: a stack name that is free (or the same ClientRequestToken for a
// retried create), a JSON template within 51,200 bytes, parameters the template declares (and
// every one without a default given), the IAM capability for a template with IAM resources.
//
// A stack made from a TemplateURL is checked against the template registered for that URL
// (setTemplate); an unknown URL is taken as it is. A creation hook (onCreate) lets a test act as
// the template's resources would when a stack whose name starts with a prefix is created.
//
// A new stack starts "CREATE_IN_PROGRESS" and ends as its Progress says: after some reads
// (DescribeStacks or ListStacks that see it), after some time on the clock, or only when the test
// calls complete() or fail(). Outputs appear with "CREATE_COMPLETE": the template's outputs whose
// "Value" is plain text, then what setOutputs() gave for the stack.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "Platform/core/Clock.h"
#include "tests/fakes/FakeAWSAccount.h"

namespace kelvo::fakes {

class FakeCloudFormation {
public:
    using Json = nlohmann::ordered_json;

    // How a new stack's creation ends. The stack completes once either limit is reached; with
    // neither set it waits for complete() or fail().
    struct Progress {
        int readsInProgress = 0;       // reads that still see "CREATE_IN_PROGRESS"
        double secondsInProgress = 0;  // wall time on the clock before it completes
        bool manual = false;           // only complete()/fail() end it
        bool fails = false;            // ends as a failed creation (OnFailure decides the status)
        std::string reason;            // "StackStatusReason" of a failure
    };

    // Installs the four operations on the account (replacing any earlier ones).
    explicit FakeCloudFormation(FakeAWSAccount& account, const Clock& clock = Clock::system());

    // What a creation hook sees: the new stack as stored, with its parameters by key.
    using CreateHook = std::function<void(const Json& stack, const std::map<std::string, std::string>& parameters)>;

    // Progress for stacks created from now on; a stack name's own progress wins (also for a stack
    // of that name still being created, as from a creation hook).
    void setProgress(Progress progress) { defaultProgress_ = std::move(progress); }
    void setProgress(const std::string& stackName, Progress progress);
    // The template a TemplateURL stands for (its Parameters, Resources and Outputs are used).
    void setTemplate(const std::string& url, Json templ) { templates_[url] = std::move(templ); }
    // Runs `hook` after each stack whose name starts with `prefix` has been created.
    void onCreate(const std::string& prefix, CreateHook hook) { hooks_[prefix] = std::move(hook); }
    // Outputs ({"SetupURL": "https://..."}) the stack shows once complete; also for a stack that
    // exists already.
    void setOutputs(const std::string& stackName, const std::map<std::string, std::string>& outputs);
    // Reads per ListStacks or DescribeStacks page (AWS uses 100 and 1).
    void setPageSize(int size) { pageSize_ = size; }

    // Test calls on a live stack (by name): complete it now, fail it now (the stack's OnFailure
    // applies: "DELETE" deletes it, "DO_NOTHING" leaves "CREATE_FAILED", else "ROLLBACK_COMPLETE"),
    // or give it any status at all.
    void complete(const std::string& stackName);
    void fail(const std::string& stackName, const std::string& reason = "Resource creation failed");
    void setStatus(const std::string& stackName, const std::string& status);
    // Puts a stack in place as if created earlier (status "CREATE_COMPLETE" unless given).
    Json& putStack(const std::string& stackName, Json fields = Json::object());

    // The live stack of that name (not deleted), or nullptr.
    Json* stack(const std::string& stackName);

private:
    Json create(const Json& params);
    Json describe(const Json& params);
    Json remove(const Json& params);
    Json list(const Json& params);

    Json& stacks();
    Json* findLive(const std::string& nameOrId);
    Json* findAny(const std::string& nameOrId);
    void advance(Json& stack);  // applies a due completion of a stack being read
    void finishCreate(Json& stack, bool failed, const std::string& reason);
    std::string timestamp() const;
    std::pair<int, int> page(const Json& params, int count) const;  // first index, end

    FakeAWSAccount& account_;
    const Clock& clock_;
    Progress defaultProgress_;
    std::map<std::string, Progress> progress_;
    std::map<std::string, std::pair<Progress, double>> pending_;  // by StackId: progress, start time
    std::map<std::string, std::map<std::string, std::string>> outputs_;
    std::map<std::string, Json> templates_;
    std::map<std::string, CreateHook> hooks_;
    int pageSize_ = 100;
    int nextStack_ = 1;
};

}  // namespace kelvo::fakes
