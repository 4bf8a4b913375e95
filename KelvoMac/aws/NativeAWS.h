// The one way the application acts in the user's AWS account. signIn() obtains a short-lived
// OAuth grant (PKCE S256, dynamic client registration, the loopback redirect); a NativeAWS made
// from that grant opens a session with the AWS-hosted MCP server (connect) and sends every AWS API
// request through its script tool (call), after the local gate has admitted it. callerIdentity()
// and invokeOwner() are built on call().
//
// Made fresh for each installation, update or recovery run, which keeps it alive across its
// calls (the operations are coroutines on the object) and awaits each request before the next.
// Main thread only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>
#include <nlohmann/json_fwd.hpp>

#include "KelvoMac/aws/AWSBrowserSession.h"
#include "KelvoMac/aws/AWSSignupDetails.h"
#include "KelvoMac/aws/NativeGrant.h"
#include "KelvoMac/recovery/RecoveryTarget.h"
#include "KelvoMac/updater/BackendUpdateScope.h"
#include "Platform/app/CancellationToken.h"

namespace kelvo {

class InstallTransport;
class SleepScheduler;

// What a sign-in runs on; empty members take the process's own (the shared transport, the
// system scheduler and clock, the installed browser factory).
struct AWSSignInEnvironment {
    const InstallTransport* transport = nullptr;
    SleepScheduler* scheduler = nullptr;
    AWSBrowserSession::Factory browserFactory;
};

class NativeAWS final {
public:
    using Json = nlohmann::ordered_json;

    using SignInEnvironment = AWSSignInEnvironment;

    static constexpr const char* initialProtocolVersion = "2025-06-18";
    static constexpr int maxToolPages = 10;
    static constexpr std::size_t maxTokenCharacters = 16'384;
    static constexpr double maxTokenLifetime = 3'600;

    // Signs in to AWS in the embedded browser (or opens the sign-up page when createAccount) and
    // exchanges the code for a checked grant. Throws the listener's and the transport's errors
    // unchanged, "AWS sign-in is unavailable." and "AWS returned an unsupported sign-in.".
    static QCoro::Task<NativeGrant> signIn(bool createAccount, std::optional<AWSSignupDetails> signupDetails,
                                           CancellationToken token = {}, SignInEnvironment environment = {});

    explicit NativeAWS(NativeGrant grant);
    NativeAWS(NativeGrant grant, const InstallTransport& transport);
    NativeAWS(const NativeAWS&) = delete;
    NativeAWS& operator=(const NativeAWS&) = delete;

    // When set, widens the gate to the update's own requests.
    std::optional<BackendUpdateScope> updateScope;
    // When set, admits recovery's requests for this installation.
    std::optional<RecoveryTarget> recoveryTarget;
    // The recovery run's id (a UUID) that recovery requests must carry.
    std::string recoveryRequest;

    const NativeGrant& grant() const { return grant_; }
    const std::optional<std::string>& sessionID() const { return sessionID_; }
    const std::string& protocolVersion() const { return protocolVersion_; }

    // One JSON-RPC message to the MCP server; returns its "result" (an empty object for a
    // notification). Throws "AWS setup couldn’t continue." for a reply without the request's
    // id, with "error", or without an object result.
    QCoro::Task<Json> rpc(std::string method, Json params, bool notification, CancellationToken token = {});
    // The handshake, the initialized notification and discovery of the script tool.
    QCoro::Task<> connect(CancellationToken token = {});
    // One AWS API request through the gate and the script tool; returns the call's response.
    QCoro::Task<Json> call(std::string service, std::string action, Json parameters, CancellationToken token = {});
    // The signed-in identity {"kind", "name", "id", "arn"}: the root user, an IAM user or an
    // assumed ordinary IAM role of the account.
    QCoro::Task<std::map<std::string, std::string>> callerIdentity(CancellationToken token = {});
    // The same check, with the caller reply it checked: identity {"Account", "Arn", "UserId"}
    // and principal (as callerIdentity returns it).
    struct CheckedCaller {
        std::map<std::string, std::string> identity;
        std::map<std::string, std::string> principal;
    };
    QCoro::Task<CheckedCaller> checkedCaller(CancellationToken token = {});
    // Invokes the recovery target's owner function with an approval action; returns its answer.
    QCoro::Task<Json> invokeOwner(std::map<std::string, std::string> action, CancellationToken token = {});

    static bool isInstallationStackName(std::string_view name);

private:
    // The owner function's invocation, or nothing when the recovery fields refuse the action.
    std::optional<Json> ownerInvocation(const std::map<std::string, std::string>& action) const;
    QCoro::Task<Json> invokeOwnerWith(std::optional<Json> parameters, CancellationToken token);

    QCoro::Task<std::map<std::string, std::string>> checkedPrincipal(CancellationToken token);

    const NativeGrant grant_;
    const InstallTransport& transport_;
    std::optional<std::string> sessionID_;
    std::string protocolVersion_ = initialProtocolVersion;
    std::map<std::string, std::string> lastCaller_;  // the caller reply checkedPrincipal read
};

}  // namespace kelvo
