#include "KelvoMac/updater/ChangeSetReview.h"

#include <nlohmann/json.hpp>

#include "Platform/core/Errors.h"

namespace kelvo {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* notReady = "The update is not ready for review. Resume shortly.";
constexpr const char* unsafe =
    "This update would remove or replace resources. It needs a separately reviewed migration.";

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const std::string* text(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool textIs(const Json& object, const char* key, const char* expected) {
    const auto* value = text(object, key);
    return value && *value == expected;
}

bool isListOfMaps(const Json* value) {
    if (!value || !value->is_array() || value->empty()) return false;
    for (const auto& item : *value)
        if (!item.is_object()) return false;
    return true;
}

enum class Kind { LambdaPermission, Import, CustomResource };

// The change that modifies the causing resource in place, searched in list order; the search
// stops at the first change with the right id, type, action and no replacement.
bool modifiedInPlace(const Json& changes, const std::string& logicalID, const char* type) {
    for (const auto& change : changes) {
        const Json* resource = member(change, "ResourceChange");
        if (!resource) continue;
        if (textIs(*resource, "LogicalResourceId", logicalID.c_str()) && textIs(*resource, "ResourceType", type) &&
            textIs(*resource, "Action", "Modify") && textIs(*resource, "Replacement", "False"))
            return true;
    }
    return false;
}

bool detailPasses(const Json& detail, Kind kind, const Json& changes) {
    const Json* target = member(detail, "Target");
    if (!target || !target->is_object() || !textIs(*target, "Attribute", "Properties")) return false;
    const auto* name = text(*target, "Name");
    if (!name) return false;

    if (kind == Kind::Import && (*name == "SHA256" || *name == "ReleaseURL" || *name == "ReleaseVersion")) {
        const Json* source = member(detail, "ChangeSource");
        const std::string changeSource = source && source->is_string() ? source->get<std::string>() : std::string();
        // A missing source counts as empty; a source of another type fails.
        if (source && !source->is_string()) return false;
        return textIs(*target, "RequiresRecreation", "Conditionally") &&
               (changeSource == "DirectModification" || changeSource == "ParameterReference");
    }

    const bool expectedProperty =
        kind == Kind::LambdaPermission ? (*name == "SourceArn" || *name == "FunctionName") : *name == "ServiceToken";
    if (!expectedProperty) return false;
    if (!textIs(detail, "Evaluation", "Dynamic") || !textIs(detail, "ChangeSource", "ResourceAttribute")) return false;
    const auto* causing = text(detail, "CausingEntity");
    const std::string suffix = ".Arn";
    if (!causing || causing->size() < suffix.size() ||
        causing->compare(causing->size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string causingResource = causing->substr(0, causing->size() - suffix.size());
    return modifiedInPlace(changes, causingResource,
                           *name == "SourceArn" ? "AWS::Events::Rule" : "AWS::Lambda::Function");
}

// The change's line, or nothing when it fails the check.
std::optional<std::string> checkChange(const Json& change, const Json& changes) {
    const Json* resource = member(change, "ResourceChange");
    if (!resource || !resource->is_object()) return std::nullopt;
    const auto* action = text(*resource, "Action");
    const auto* logicalID = text(*resource, "LogicalResourceId");
    const auto* type = text(*resource, "ResourceType");
    if (!action || !logicalID || !type) return std::nullopt;
    if (*action != "Add" && *action != "Modify") return std::nullopt;
    std::string line = *action + ": " + *logicalID + " (" + *type + ")";

    const Json* replacement = member(*resource, "Replacement");
    if (!replacement || (replacement->is_string() && replacement->get_ref<const std::string&>() == "False"))
        return line;

    // An allowed conditional replacement.
    if (*action != "Modify" || !textIs(*resource, "Replacement", "Conditional")) return std::nullopt;
    const Json* details = member(*resource, "Details");
    if (!isListOfMaps(details)) return std::nullopt;
    const Json* scope = member(*resource, "Scope");
    if (!scope || *scope != Json::array({"Properties"})) return std::nullopt;

    Kind kind;
    if (*type == "AWS::Lambda::Permission")
        kind = Kind::LambdaPermission;
    else if (*logicalID == "Import" && *type == "Custom::KelvoImport")
        kind = Kind::Import;
    else if ((*logicalID == "InitialPairing" || *logicalID == "RuntimeCleanup") &&
             *type == "AWS::CloudFormation::CustomResource")
        kind = Kind::CustomResource;
    else
        return std::nullopt;

    for (const auto& detail : *details)
        if (!detailPasses(detail, kind, changes)) return std::nullopt;
    return line;
}

}  // namespace

std::vector<std::string> reviewChangeSet(const Json& description) {
    const Json* changes = member(description, "Changes");
    if (!textIs(description, "Status", "CREATE_COMPLETE") || !textIs(description, "ExecutionStatus", "AVAILABLE") ||
        member(description, "NextToken") || !isListOfMaps(changes))
        throw KelvoError(notReady);

    std::vector<std::string> lines;
    for (const auto& change : *changes) {
        auto line = checkChange(change, *changes);
        if (!line) throw KelvoError(unsafe);
        lines.push_back(std::move(*line));
    }
    return lines;
}

}  // namespace kelvo
