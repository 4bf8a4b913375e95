// The safety review of a backend update's change set. Only additions and in-place modifications
// pass; a replacement passes only where CloudFormation calls it conditional and it follows either
// a release parameter of the installation's import resource or the new ARN of a function or rule
// that the same change set modifies in place. Anything else needs a separately reviewed migration.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvo {

// Takes CloudFormation's "DescribeChangeSet" reply; returns one line per change, in order
// ("Add: Jobs (AWS::SQS::Queue)"). Throws KelvoError when the change set is not ready for review or
// is not safe. Pure.
std::vector<std::string> reviewChangeSet(const nlohmann::ordered_json& description);

}  // namespace kelvo
