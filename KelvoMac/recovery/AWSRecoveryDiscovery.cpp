// Discovery: the AWS sign-in (or the one the record keeps), the account check, the listing of the
// account's stacks and the confirmation of each installation's control API. It changes nothing
// in the AWS account.
#include <QPointer>
#include <nlohmann/json.hpp>

#include "KelvoCore/TextRules.h"
#include "KelvoMac/recovery/AWSRecovery.h"
#include "KelvoMac/recovery/RecoveryNativeAWS.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kDiscoverySignInExpired = "AWS sign-in expired. Sign out and try again.";
constexpr const char* kUnverified = "Couldn’t verify the recovery service.";
constexpr const char* kNoInstallation = "No VPN installation was found in this AWS account.";
constexpr const char* kUnsupportedInstallation =
    "Your VPN was found, but its recovery details are not supported by this app. You can still pair from another "
    "paired device.";
constexpr const char* kUpdateRequired = "Installation update required";

// A stack whose "CoreStackName" output names the stack itself.
[[gnu::noinline]] bool isInstallationStack(const Json& stack) {
    if (!stack.is_object() || !stack.contains("StackName") || !stack["StackName"].is_string()) return false;
    const auto outputs = recoveryStackOutputs(stack);
    const auto core = outputs.find("CoreStackName");
    return core != outputs.end() && core->second == stack["StackName"].get<std::string>();
}

std::string apiIdOf(const URL& url) {
    const auto host = url.host().value_or("");
    for (const auto part : text::splitKeepingEmpty(host, '.')) {
        if (!part.empty()) return std::string(part);
    }
    return {};
}

}  // namespace

AWSRecovery::SignInStep AWSRecovery::normalSignIn() const {
    return [environment = environment_.signIn](CancellationToken token) {
        return NativeAWS::signIn(false, std::nullopt, std::move(token), environment);
    };
}

QCoro::Task<> AWSRecovery::discover(SignInStep signIn) {
    if (busy_) co_return;
    setBusy(true);
    setError(std::nullopt);
    setTitle("Finding your VPN…");
    QPointer<AWSRecovery> self(this);
    const auto token = lifetime_;
    if (!signIn) signIn = normalSignIn();
    std::exception_ptr failure;
    try {
        co_await discoverSteps(std::move(signIn), token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        if (title_ != kUpdateRequired) setTitle("Recover your VPN");
        bool cancelled = false;
        std::string text;
        try {
            std::rethrow_exception(failure);
        } catch (const KelvoError& e) {
            text = e.message();
        } catch (const CancellationError& e) {
            cancelled = true;
            text = e.what();
        } catch (const std::exception& e) {
            text = e.what();
        }
        if (record_ && record_->grant) {
            setError(text);
        } else {
            // Without a sign-in nothing is kept: the stored item, if any, stays as it was.
            setRecord(std::nullopt);
            setActive(false);
            setError(cancelled ? std::nullopt : std::optional<std::string>(text));
        }
    }
    setBusy(false);
}

QCoro::Task<> AWSRecovery::discoverSteps(SignInStep signIn, CancellationToken token) {
    if (!record_) setRecord(RecoveryRecord::make());
    if (!record_->grant) {
        auto grant = co_await signIn(token);
        token.throwIfCancelled();
        record_->grant = std::move(grant);
        Q_EMIT recordChanged();
        co_await persistAsync(token);
    }
    setActive(true);
    if (!grantIsCurrent()) throw KelvoError(kDiscoverySignInExpired);

    auto aws = makeSession(*record_->grant);
    co_await aws->connect(token);
    const auto identity = co_await aws->callerIdentity(token);
    const auto account = recoveryAccountOf(identity);
    record_->account = account;
    Q_EMIT recordChanged();
    co_await persistAsync(token);
    setTitle("Finding your VPN…");

    std::vector<RecoveryTarget> found;
    bool installationSeen = false;
    Json parameters = Json::object();
    while (true) {
        const auto reply = co_await aws->call("cloudformation", "DescribeStacks", parameters, token);
        const auto stacks = reply.is_object() && reply.contains("Stacks") && reply["Stacks"].is_array()
                                ? reply["Stacks"]
                                : Json::array();
        for (const auto& stack : stacks) {
            if (!stack.is_object()) continue;
            if (isInstallationStack(stack)) installationSeen = true;
            std::optional<RecoveryTarget> target;
            try {
                target = RecoveryTarget::fromStack(stack, account);
            } catch (const std::exception&) {
                continue;
            }
            Json api = Json::object();
            api["ApiId"] = apiIdOf(target->apiURL);
            const auto apiReply = co_await aws->call("apigatewayv2", "GetApi", std::move(api), token);
            const auto endpoint = apiReply.is_object() ? apiReply.find("ApiEndpoint") : apiReply.end();
            if (endpoint == apiReply.end() || !endpoint->is_string() ||
                endpoint->get<std::string>() != target->apiURL.string())
                throw KelvoError(kUnverified);
            found.push_back(std::move(*target));
        }
        const auto next = reply.is_object() ? reply.find("NextToken") : reply.end();
        if (next == reply.end() || !next->is_string()) break;
        parameters = Json::object();
        parameters["NextToken"] = *next;
    }

    setTargets(found);
    record_->availableTargets = found;
    Q_EMIT recordChanged();
    co_await persistAsync(token);
    setTitle(found.size() < 2 ? "Recover your VPN" : "Choose your VPN");
    if (!found.empty()) co_return;
    if (installationSeen) {
        setTitle(kUpdateRequired);
        throw KelvoError(kUnsupportedInstallation);
    }
    throw KelvoError(kNoInstallation);
}

}  // namespace kelvo
