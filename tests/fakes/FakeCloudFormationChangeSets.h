// CloudFormation stacks with outputs, parameters, templates and resources, and change sets, in the
// in-memory AWS account: DescribeStacks (by name or id, or every stack in pages), GetTemplate,
// DescribeStackResource, CreateChangeSet, DescribeChangeSet, ExecuteChangeSet and DeleteChangeSet.
// As CloudFormation does, a change set needs an existing stack and a template URL of an object
// stored in the account's S3 (FakeS3), a name not yet taken (AlreadyExistsException) and
// CAPABILITY_NAMED_IAM; it executes only while AVAILABLE (InvalidChangeSetStatusException).
//
// State, in state("cloudformation"):
//  - "stacks": the stacks as DescribeStacks lists them; tests arrange and inspect them;
//  - "templates"[stack name]: what GetTemplate answers as "TemplateBody" (text or structure);
//  - "resources"[stack name][logical id]: a StackResourceDetail;
//  - "changeSets"[name]: the change sets, with "Status", "ExecutionStatus" and "Changes";
//  - "nextChangeSet": how the next change set behaves (scriptChangeSet);
//  - "nextUpdate": how the stack update behaves once executed (scriptStackUpdate);
//  - "pageSize": stacks per DescribeStacks page (all when absent).
#pragma once

#include <string>

#include "tests/fakes/FakeAWSAccount.h"

namespace kelvo::fakes {

struct FakeCloudFormationChangeSets {
    using Json = nlohmann::ordered_json;

    static void install(FakeAWSAccount& account);

    // The next change set: its changes, how many descriptions it stays CREATE_PENDING, and a
    // final status other than CREATE_COMPLETE ("FAILED") when given.
    static void scriptChangeSet(FakeAWSAccount& account, Json changes, int pendingDescriptions = 0,
                                const std::string& finalStatus = "CREATE_COMPLETE");
    // The stack update an execution starts: it stays UPDATE_IN_PROGRESS for `pendingDescriptions`
    // descriptions of the stack, then takes `finalStatus` and these outputs (merged by key).
    static void scriptStackUpdate(FakeAWSAccount& account, const std::string& finalStatus, Json outputs,
                                  int pendingDescriptions = 0);

    // The stack whose name or id this is, or nullptr.
    static Json* stack(FakeAWSAccount& account, const std::string& nameOrId);
};

}  // namespace kelvo::fakes
