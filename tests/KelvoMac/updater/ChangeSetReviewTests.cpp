// The change-set review as a table of change sets: readiness, the plain actions, and the two
// conditional-replacement patterns with each way they can fail.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "KelvoMac/updater/ChangeSetReview.h"
#include "Platform/core/Errors.h"

namespace kelvo {
namespace {

using Json = nlohmann::ordered_json;

const std::string notReady = "The update is not ready for review. Resume shortly.";
const std::string unsafe = "This update would remove or replace resources. It needs a separately reviewed migration.";

Json change(const std::string& action, const std::string& id, const std::string& type,
            std::optional<std::string> replacement = std::nullopt, Json details = nullptr) {
    Json resource{{"Action", action}, {"LogicalResourceId", id}, {"ResourceType", type}};
    if (replacement) resource["Replacement"] = *replacement;
    if (!details.is_null()) {
        resource["Scope"] = Json::array({"Properties"});
        resource["Details"] = details;
    }
    return Json{{"Type", "Resource"}, {"ResourceChange", resource}};
}

Json followsArn(const std::string& property, const std::string& causing) {
    return Json{{"Target", {{"Attribute", "Properties"}, {"Name", property}, {"RequiresRecreation", "Conditionally"}}},
                {"Evaluation", "Dynamic"},
                {"ChangeSource", "ResourceAttribute"},
                {"CausingEntity", causing}};
}

Json releaseDetail(const std::string& property, const std::string& source, const std::string& recreation) {
    return Json{{"Target", {{"Attribute", "Properties"}, {"Name", property}, {"RequiresRecreation", recreation}}},
                {"Evaluation", "Static"},
                {"ChangeSource", source}};
}

Json changeSet(Json changes) {
    return Json{{"Status", "CREATE_COMPLETE"}, {"ExecutionStatus", "AVAILABLE"}, {"Changes", std::move(changes)}};
}

std::string outcome(const Json& description) {
    try {
        std::string lines;
        for (const auto& line : reviewChangeSet(description)) lines += (lines.empty() ? "" : " | ") + line;
        return lines;
    } catch (const KelvoError& e) {
        return e.message();
    }
}

const Json queue = change("Add", "Jobs", "AWS::SQS::Queue");
const Json ruleInPlace = change("Modify", "Nightly", "AWS::Events::Rule", "False");
const Json functionInPlace = change("Modify", "Worker", "AWS::Lambda::Function", "False");

Json permission(const std::string& property, const std::string& causing,
                const std::string& type = "AWS::Lambda::Permission") {
    return change("Modify", "NightlyPermission", type, "Conditional", Json::array({followsArn(property, causing)}));
}

TEST(ChangeSetReviewTest, Table) {
    const std::vector<std::tuple<const char*, Json, std::string>> cases = {
        {"additions and in-place modifications",
         changeSet({queue, change("Modify", "Api", "AWS::ApiGatewayV2::Api", "False")}),
         "Add: Jobs (AWS::SQS::Queue) | Modify: Api (AWS::ApiGatewayV2::Api)"},
        // Readiness.
        {"no changes", changeSet(Json::array()), notReady},
        {"still creating",
         [] {
             auto d = changeSet({queue});
             d["Status"] = "CREATE_IN_PROGRESS";
             return d;
         }(),
         notReady},
        {"not available",
         [] {
             auto d = changeSet({queue});
             d["ExecutionStatus"] = "UNAVAILABLE";
             return d;
         }(),
         notReady},
        {"paged, even with a null token",
         [] {
             auto d = changeSet({queue});
             d["NextToken"] = nullptr;
             return d;
         }(),
         notReady},
        {"changes not a list",
         [] {
             auto d = changeSet({queue});
             d["Changes"] = queue;
             return d;
         }(),
         notReady},
        {"a change that is not a map", changeSet({queue, "Add"}), notReady},
        // Plain actions.
        {"a removal among additions", changeSet({queue, change("Remove", "Old", "AWS::SQS::Queue")}), unsafe},
        {"an import", changeSet({change("Import", "Table", "AWS::DynamoDB::Table")}), unsafe},
        {"a replacement", changeSet({change("Modify", "Table", "AWS::DynamoDB::Table", "True")}), unsafe},
        {"an addition that replaces", changeSet({change("Add", "Jobs", "AWS::SQS::Queue", "Conditional")}), unsafe},
        {"no resource change", changeSet({Json{{"Type", "Resource"}}}), unsafe},
        {"action not text", changeSet({[] {
             auto c = queue;
             c["ResourceChange"]["Action"] = 1;
             return c;
         }()}),
         unsafe},
        // The import resource following a release parameter.
        {"import follows a release parameter",
         changeSet({change("Modify", "Import", "Custom::KelvoImport", "Conditional",
                           Json::array({releaseDetail("ReleaseVersion", "ParameterReference", "Conditionally"),
                                        releaseDetail("SHA256", "DirectModification", "Conditionally")}))}),
         "Modify: Import (Custom::KelvoImport)"},
        {"import that must be recreated",
         changeSet({change("Modify", "Import", "Custom::KelvoImport", "Conditional",
                           Json::array({releaseDetail("ReleaseVersion", "ParameterReference", "Always")}))}),
         unsafe},
        {"import changed from elsewhere",
         changeSet({change("Modify", "Import", "Custom::KelvoImport", "Conditional",
                           Json::array({releaseDetail("ReleaseURL", "ResourceReference", "Conditionally")}))}),
         unsafe},
        {"release property on another resource",
         changeSet({change("Modify", "Import", "AWS::CloudFormation::CustomResource", "Conditional",
                           Json::array({releaseDetail("ReleaseVersion", "ParameterReference", "Conditionally")}))}),
         unsafe},
        {"import with a wider scope", changeSet({[] {
             auto c = change("Modify", "Import", "Custom::KelvoImport", "Conditional",
                             Json::array({releaseDetail("SHA256", "ParameterReference", "Conditionally")}));
             c["ResourceChange"]["Scope"] = Json::array({"Properties", "Tags"});
             return c;
         }()}),
         unsafe},
        {"conditional replacement without details",
         changeSet({change("Modify", "Import", "Custom::KelvoImport", "Conditional", Json::array())}), unsafe},
        // A resource following a function or rule modified in place.
        {"permission follows a rule modified in place",
         changeSet({permission("SourceArn", "Nightly.Arn"), ruleInPlace}),
         "Modify: NightlyPermission (AWS::Lambda::Permission) | Modify: Nightly (AWS::Events::Rule)"},
        {"permission follows a function modified in place",
         changeSet({functionInPlace, permission("FunctionName", "Worker.Arn")}),
         "Modify: Worker (AWS::Lambda::Function) | Modify: NightlyPermission (AWS::Lambda::Permission)"},
        {"the rule is replaced",
         changeSet({permission("SourceArn", "Nightly.Arn"), change("Modify", "Nightly", "AWS::Events::Rule", "True")}),
         unsafe},
        {"the rule is of another type",
         changeSet({permission("SourceArn", "Nightly.Arn"), change("Modify", "Nightly", "AWS::SQS::Queue", "False")}),
         unsafe},
        {"the rule is not among the changes", changeSet({permission("SourceArn", "Nightly.Arn")}), unsafe},
        {"the rule without its replacement flag",
         changeSet({permission("SourceArn", "Nightly.Arn"), change("Modify", "Nightly", "AWS::Events::Rule")}), unsafe},
        {"caused by something other than an ARN", changeSet({permission("SourceArn", "Nightly.Name"), ruleInPlace}),
         unsafe},
        {"a permission property not expected", changeSet({permission("Principal", "Nightly.Arn"), ruleInPlace}),
         unsafe},
        {"pairing resource follows its function",
         changeSet({change("Modify", "InitialPairing", "AWS::CloudFormation::CustomResource", "Conditional",
                           Json::array({followsArn("ServiceToken", "Worker.Arn")})),
                    functionInPlace}),
         "Modify: InitialPairing (AWS::CloudFormation::CustomResource) | Modify: Worker (AWS::Lambda::Function)"},
        {"another custom resource",
         changeSet({change("Modify", "Seed", "AWS::CloudFormation::CustomResource", "Conditional",
                           Json::array({followsArn("ServiceToken", "Worker.Arn")})),
                    functionInPlace}),
         unsafe},
        {"a static evaluation",
         changeSet({[] {
                        auto d = followsArn("ServiceToken", "Worker.Arn");
                        d["Evaluation"] = "Static";
                        return change("Modify", "RuntimeCleanup", "AWS::CloudFormation::CustomResource", "Conditional",
                                      Json::array({d}));
                    }(),
                    functionInPlace}),
         unsafe},
    };
    for (const auto& [name, description, expected] : cases) EXPECT_EQ(outcome(description), expected) << name;
}

}  // namespace
}  // namespace kelvo
