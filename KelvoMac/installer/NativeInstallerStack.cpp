// The installing step: the installation package from the setup service, the installer stack in
// the user's AWS account, and the wait for its worker's address.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "KelvoCore/KelvoSigning.h"
#include "KelvoMac/aws/AWSEndpoints.h"
#include "KelvoMac/aws/NativeAWS.h"
#include "KelvoMac/aws/SetupText.h"
#include "KelvoMac/installer/NativeInstaller.h"
#include "KelvoMac/installer/ReplyMember.h"
#include "KelvoMac/installer/SetupAddress.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {

namespace {

using Json = nlohmann::ordered_json;

// 120 reads at 5-second intervals is about 10 minutes of stack polling per call.
constexpr int kStackReads = 120;
constexpr std::chrono::seconds kStackInterval{5};
constexpr const char* kPackageUnavailable = "Setup package is unavailable.";

struct Package {
    Json templ;
    std::string rootURL;
    double expiresAt = 0;
};

// Each of the three members must exist with the right type; anything else gives the same
// "unavailable" error.
Package readPackage(const std::optional<Bytes>& plan) {
    if (!plan) throw KelvoError(kPackageUnavailable);
    const auto value = json::parse(toString(*plan));
    const auto* templ = replyMember(value, "template");
    const auto* root = replyMember(value, "rootURL");
    const auto* expires = replyMember(value, "expiresAt");
    if (!templ || !templ->is_object() || !root || !root->is_string() || !expires || !expires->is_number())
        throw KelvoError(kPackageUnavailable);
    return {*templ, root->get<std::string>(), expires->get<double>()};
}

// An empty object also counts as all-text.
bool isStringObject(const Json& value) {
    if (!value.is_object()) return false;
    for (const auto& [key, member] : value.items())
        if (!member.is_string()) return false;
    return true;
}

Json stringsJson(const std::map<std::string, std::string>& strings) {
    Json out = Json::object();
    for (const auto& [key, value] : strings) out[key] = value;
    return out;
}

// The stack carries exactly this setup's tag among its tags, all of them {"Key", "Value"} texts.
bool carriesTag(const Json& stack, const std::string& key, const std::string& value) {
    const auto* tags = replyMember(stack, "Tags");
    if (!tags || !tags->is_array()) return false;
    bool found = false;
    for (const auto& tag : *tags) {
        // One tag that is not an all-text object fails the whole check. A match needs exactly the
        // two members, so {"Key":k,"Value":v,"X":"y"} does not count.
        if (!isStringObject(tag)) return false;
        if (tag.size() == 2 && replyMember(tag, "Key") && replyMember(tag, "Value") && replyText(tag, "Key") == key &&
            replyText(tag, "Value") == value)
            found = true;
    }
    return found;
}

// Every output must be an all-text object before any is read. The first "SetupURL" wins, and "" is
// returned when there is none.
std::string setupURLOutput(const Json& stack) {
    const auto* outputs = replyMember(stack, "Outputs");
    if (!outputs || !outputs->is_array()) return {};
    for (const auto& output : *outputs) {
        if (!isStringObject(output)) return {};
    }
    for (const auto& output : *outputs) {
        if (replyText(output, "OutputKey") == "SetupURL") return replyText(output, "OutputValue");
    }
    return {};
}

}  // namespace

QCoro::Task<> NativeInstaller::install(NativeAWS& aws, CancellationToken token) {
    if (!record_ || !record_->grant || !record_->identity || !record_->principal) throw CancellationError();
    // Taken once: the hand-off uses the grant the package was requested for.
    const auto grant = *record_->grant;
    const auto identity = *record_->identity;
    const auto principal = *record_->principal;
    const auto id = record_->id;
    const auto privateKey = record_->privateKey;
    const auto handoffSecret = record_->handoff;
    const auto statusSecret = record_->status;
    // The stored stack name is used when present, otherwise "KelvoMCPInstall-" followed by the id.
    // The tag key depends on whether the name starts with the record's prefix.
    const auto stackName = record_->installerStackName.value_or("KelvoMCPInstall-" + id);
    const std::string tagKey =
        stackName.rfind(NativeInstallRecord::stackNamePrefix, 0) == 0 ? "BrindleVPNInstaller" : "KelvoMCPInstall";

    // The package is requested only once and its reply is stored as bytes. Later runs reuse it
    // until it is reset.
    if (!record_->plan) {
        const auto key = crypto::P256PrivateKey::fromRaw(privateKey);
        Json options = Json::object();
        options["id"] = id;
        const auto account = identity.find("Account");
        options["account"] = account != identity.end() ? account->second : std::string();
        options["identity"] = stringsJson(identity);
        options["principal"] = stringsJson(principal);
        options["clientId"] = grant.clientID;
        options["audience"] = AWSEndpoints::mcpEndpoint();
        // deadline = now + 600 seconds; at now 1000 it is 1600.
        options["deadline"] = static_cast<std::int64_t>(clock().now()) + 600;
        // Only hashes of the handoff, status and access secrets are sent; the secrets themselves
        // go to the worker later.
        options["handoffHash"] = hashText(handoffSecret);
        options["statusHash"] = hashText(statusSecret);
        options["accessHash"] = hashText(grant.access);
        options["refreshHash"] = hashText(grant.refresh);
        options["initialDeviceKeyId"] = KelvoSigning::hash(key.publicKey().x963());
        const auto reply = co_await postSetup("native-plan", std::move(options), token);
        const auto bytes = toBytes(json::write(reply));
        modifyRecord([&](NativeInstallRecord& r) { r.plan = bytes; });
        persistRecord();
    }

    const auto package = readPackage(record_ ? record_->plan : std::optional<Bytes>());

    if (record_ && !record_->workerURL) {
        if (!record_->stackStarted) {
            // A stack that is not begun yet needs the package valid for a while longer.
            if (!(package.expiresAt > clock().now() + 300)) {
                modifyRecord([](NativeInstallRecord& r) { r.plan.reset(); });
                persistRecord();
                throw KelvoError("Setup package expired. Tap Install to retry.");
            }
        }
        // stackStarted is saved before CreateStack. That way a restart resumes through
        // resumeIfStarted and the stack wait, even if the app stops mid-request.
        modifyRecord([](NativeInstallRecord& r) { r.stackStarted = true; });
        persistRecord();
        // CreateStack is sent only while the package is valid for more than 60 more seconds. At
        // now 1000, expiresAt 1050 skips creating and only waits.
        if (package.expiresAt > clock().now() + 60) {
            Json request = Json::object();
            request["StackName"] = stackName;
            request["TemplateBody"] = jsonText(package.templ);
            request["Parameters"] =
                Json::array({Json{{"ParameterKey", "RootTemplateURL"}, {"ParameterValue", package.rootURL}}});
            request["Capabilities"] = Json::array({"CAPABILITY_NAMED_IAM"});
            request["OnFailure"] = "DELETE";
            request["TimeoutInMinutes"] = 15;
            // The record id is the request token and the tag value, so the wait can check that the
            // stack belongs to this setup.
            request["ClientRequestToken"] = id;
            request["Tags"] = Json::array({Json{{"Key", tagKey}, {"Value", id}}});
            // The answer is not needed: a stack that exists already, or a refusal, shows in the
            // wait below.
            try {
                // Cancellation is rethrown; every other failure is swallowed.
                co_await aws.call("cloudformation", "CreateStack", std::move(request), token);
            } catch (const CancellationError&) {
                throw;
            } catch (const std::exception&) {
            }
        }
        if (record_ && !record_->workerURL) co_await waitForStack(aws, stackName, tagKey, id, token);
    }

    // The wait ran out without a worker address, or the address was never obtained.
    if (!record_ || !record_->workerURL) throw KelvoError("AWS is still preparing. Choose Resume setup.");
    co_await handOff(*record_->workerURL, grant, handoffSecret, token);
}

QCoro::Task<> NativeInstaller::waitForStack(NativeAWS& aws, std::string stackName, std::string tagKey, std::string id,
                                            CancellationToken token) {
    for (int reads = 0;;) {
        Json request = Json::object();
        request["StackName"] = stackName;
        const auto reply = co_await aws.call("cloudformation", "DescribeStacks", std::move(request), token);
        const auto* stacks = replyMember(reply, "Stacks");
        // An empty or malformed reply fails verification instead of continuing to wait.
        if (!stacks || !stacks->is_array() || stacks->empty() || !(*stacks)[0].is_object())
            throw KelvoError("Couldn’t verify this installation.");
        const auto& stack = (*stacks)[0];
        // A stack with this name but without this setup's tag is refused.
        if (!carriesTag(stack, tagKey, id)) throw KelvoError("Couldn’t verify this installation.");
        const auto statusText = replyText(stack, "StackStatus");
        if (statusText == "CREATE_COMPLETE") {
            // A completed stack must name a worker address that passes installerWorkerURL, or the
            // run fails.
            const auto worker = installerWorkerURL(setupURLOutput(stack));
            if (!worker) throw KelvoError("Invalid AWS setup address.");
            modifyRecord([&](NativeInstallRecord& r) { r.workerURL = *worker; });
            persistRecord();
            co_return;
        }
        // Any status other than in-progress, such as a rollback, ends the wait with a failure.
        if (statusText != "CREATE_IN_PROGRESS")
            throw KelvoError("AWS installation failed. Check the setup stack in AWS.");
        co_await sleepFor(*scheduler_, kStackInterval, token);
        // After the last read it returns without a worker address, and install reports that AWS is
        // still preparing.
        if (++reads == kStackReads) co_return;
    }
}

}  // namespace kelvo
