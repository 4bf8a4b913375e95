// The installer worker: the hand-off of the AWS sign-in, and following its status until the
// backend is deployed.
#include <chrono>
#include <nlohmann/json.hpp>

#include "KelvoMac/aws/InstallTransport.h"
#include "KelvoMac/installer/NativeInstaller.h"
#include "KelvoMac/installer/NoHeaders.h"
#include "KelvoMac/installer/ReplyMember.h"
#include "KelvoMac/installer/SetupAddress.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kStatusReads = 240;
constexpr std::chrono::seconds kStatusInterval{8};

// The "PairingPage" output of a complete installation, when it is a pairing page.
std::optional<URL> pairingPage(const Json& reply) {
    const auto* outputs = replyMember(reply, "outputs");
    if (!outputs || !outputs->is_object()) return std::nullopt;
    for (const auto& value : *outputs)
        if (!value.is_string()) return std::nullopt;
    if (!replyMember(*outputs, "PairingPage")) return std::nullopt;
    return installationPairingPage(replyText(*outputs, "PairingPage"));
}

}  // namespace

QCoro::Task<> NativeInstaller::handOff(URL workerURL, NativeGrant grant, std::string handoffSecret,
                                       CancellationToken token) {
    setProgress(NativeInstallProgress::handoff);
    setTitle("Starting your installation…");
    Json body = Json::object();
    body["accessToken"] = grant.access;
    body["refreshToken"] = grant.refresh;
    body["cancel"] = false;
    const auto reply = co_await transport_->sendSetupRequest(workerURL.appendingPathComponent("claim"), std::move(body),
                                                             handoffSecret, noHeaders, false, token);
    const auto* accepted = replyMember(reply.object, "accepted");
    if (!accepted || *accepted != true) throw KelvoError("AWS couldn’t start setup. Choose Resume setup.");
    // From here on the worker holds the sign-in; this device keeps neither the grant nor the package.
    modifyRecord([](NativeInstallRecord& r) {
        r.handedOff = true;
        r.grant.reset();
        r.plan.reset();
    });
    persistRecord();
}

QCoro::Task<> NativeInstaller::waitForInstallation(CancellationToken token) {
    if (!record_ || !record_->workerURL) throw CancellationError();
    const auto workerURL = *record_->workerURL;
    const auto statusSecret = record_->status;
    const auto statusURL = workerURL.appendingPathComponent("status");
    for (int polls = 0;;) {
        if (!progress_) {
            setProgress(NativeInstallProgress::deploying);
            setTitle(progressTitle(NativeInstallProgress::deploying));
        }
        // A 403 arrives as InstallerUnavailable and is passed on: the run explains it.
        const auto reply =
            co_await transport_->sendSetupRequest(statusURL, std::nullopt, statusSecret, noHeaders, false, token);
        const auto phase = replyText(reply.object, "phase");
        if (const auto progress = nativeInstallProgress(phase)) {
            setProgress(*progress);
            setTitle(progressTitle(*progress));
        }
        if (phase == "COMPLETE") {
            const auto page = pairingPage(reply.object);
            if (!page) throw KelvoError("Pairing isn’t ready yet.");
            modifyRecord([&](NativeInstallRecord& r) { r.pairingURL = *page; });
            persistRecord();
            co_await pairDevice(*page, workerURL, token);
            co_return;
        }
        if (phase == "FAILED" || phase == "EXPIRED") {
            // The worker ended this installation for good: the record may be discarded now.
            workerEnded_ = true;
            if (replyText(reply.object, "failureCode") == "DeploymentFailed")
                throw KelvoError("AWS couldn’t create your VPN. Check the failed stack event before starting again.");
            throw KelvoError("Setup couldn’t finish. Check the installation in AWS before trying again.");
        }
        co_await sleepFor(*scheduler_, kStatusInterval, token);
        if (polls + 1 == kStatusReads) throw KelvoError("AWS is still installing. Choose Resume setup.");
        ++polls;
    }
}

}  // namespace kelvo
