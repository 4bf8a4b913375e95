// The model's add-device window: opening and closing it, the proposals waiting for this device's
// approval, the approval itself, and the entry into access recovery.
#include <QPointer>
#include <algorithm>

#include "KelvoCore/KelvoSigning.h"
#include "KelvoMac/aws/LoopbackSignIn.h"
#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/recovery/AWSRecovery.h"
#include "Platform/core/Bundle.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {
// The placeholder https page the sign-in browser check opens (a documentation-reserved domain).
constexpr const char* kRecoveryBrowserTestPageKey = "KelvoRecoveryBrowserTestPage";
}  // namespace

std::vector<PhoneProposal> AppModel::pendingPhoneProposals() const {
    if (!pairingWindow_ || pairingWindow_->state != "open") return {};
    if (pairingWindow_->approvalMethod != std::optional<std::string>("device")) return {};
    std::set<std::string> paired;
    for (const auto& device : devices_) paired.insert(device.id);

    // The code a person compares must belong to the key that would be admitted: where this
    // device knows the installation and the window, a proposal whose reported code is not the
    // one made from its key id is never offered.
    std::optional<std::string> installationId = configuration_ ? configuration_->installationId : std::nullopt;
    const auto& windowId = pairingWindow_->windowId;

    std::vector<PhoneProposal> pending;
    for (const auto& proposal : pairingWindow_->proposals.value_or(std::vector<PhoneProposal>{})) {
        if (paired.contains(proposal.keyId)) continue;
        if (installationId && windowId &&
            KelvoSigning::verificationCode(*installationId, *windowId, proposal.keyId) != proposal.verificationCode)
            continue;
        pending.push_back(proposal);
    }
    return pending;
}

std::optional<PhoneProposal> AppModel::nextPairingApproval() const {
    const auto pending = pendingPhoneProposals();
    if (requestedPairingApproval_) {
        const auto& requested = *requestedPairingApproval_;
        for (const auto& proposal : pending)
            if (proposal.proposalId == requested.proposalId && proposal.keyId == requested.keyId) return proposal;
    }
    for (const auto& proposal : pending)
        if (!notifiedPairingProposals_.contains(proposal.proposalId)) return proposal;
    return std::nullopt;
}

QCoro::Task<> AppModel::openPairingWindow() {
    auto aws = std::dynamic_pointer_cast<AWSControlClient>(client_);
    if (!aws) co_return;
    QPointer<AppModel> self(this);
    try {
        auto status = co_await aws->pairingWindowStatus(true);
        if (!self) co_return;
        setPairingWindow(std::move(status));
        setPairingNotice(std::nullopt);
        ensureMonitoring();
    } catch (const CancellationError&) {
    } catch (const std::exception& e) {
        if (self) setPairingNotice(std::string(e.what()));
    }
}

QCoro::Task<> AppModel::closePairingWindow() {
    auto aws = std::dynamic_pointer_cast<AWSControlClient>(client_);
    if (!aws) co_return;
    QPointer<AppModel> self(this);
    try {
        const auto reply = co_await aws->sendControlRequest("DELETE", "pairing/window", std::nullopt, std::nullopt);
        AWSControlClient::validateControlResponse(reply, false);
        if (!self) co_return;
        setPairingWindow(std::nullopt);
        setPairingNotice(std::nullopt);
    } catch (const CancellationError&) {
    } catch (const std::exception& e) {
        if (self) setPairingNotice(std::string(e.what()));
    }
}

QCoro::Task<> AppModel::approvePhoneProposal(PhoneProposal proposal) {
    auto aws = std::dynamic_pointer_cast<AWSControlClient>(client_);
    if (!aws || !pairingWindow_ || !pairingWindow_->windowId) co_return;
    const auto pending = pendingPhoneProposals();
    const bool listed = std::any_of(pending.begin(), pending.end(), [&](const PhoneProposal& p) {
        return p.proposalId == proposal.proposalId && p.keyId == proposal.keyId;
    });
    if (!listed) co_return;

    QPointer<AppModel> self(this);
    try {
        co_await aws->approvePairing(*pairingWindow_->windowId, proposal);
    } catch (const CancellationError&) {
        co_return;
    } catch (const std::exception& e) {
        if (self) setPairingNotice(std::string(e.what()));
        co_return;
    }
    if (!self) co_return;
    setPairingWindow(std::nullopt);
    co_await loadDevices();
    if (!self) co_return;
    setPairingNotice("Device added.");
}

QCoro::Task<> AppModel::startAccessRecovery() {
    if (recovery_->busy()) co_return;
    QPointer<AppModel> self(this);
    recovery_->reset();
    AWSRecovery::SignInStep signIn;
    if (isUITesting_) signIn = [this](CancellationToken) { return runRecoveryBrowserTest(); };
    co_await recovery_->discover(std::move(signIn));
    if (!self) co_return;
    if (recovery_->complete()) {
        co_await restoreDeployment();
        if (!self) co_return;
    }
    if (!recovery_->active() && recovery_->error()) setSetupLinkError(*recovery_->error());
}

QCoro::Task<NativeGrant> AppModel::runRecoveryBrowserTest() {
    // The check of the sign-in browser that the preview recovery runs: the browser opens on a
    // placeholder page and the check always ends with an error, cancellation when nothing else
    // failed; a code that somehow arrives is dropped.
    if (!hasArgument("--recovery-browser-test")) throw CancellationError();
    const auto page = Bundle::main().string(kRecoveryBrowserTestPageKey);
    const std::string placeholder = page && !page->empty() ? *page : "https://example.com/";
    auto signIn = std::make_unique<LoopbackSignIn>(*scheduler_);
    std::exception_ptr failure;
    try {
        signIn->listen();
        co_await signIn->authenticate(placeholder, "ui-test", false, std::nullopt, {});
    } catch (...) {
        failure = std::current_exception();
    }
    signIn->stop();
    if (failure) std::rethrow_exception(failure);
    throw CancellationError();
}

}  // namespace kelvo
