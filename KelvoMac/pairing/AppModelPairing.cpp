// The model's pairing operations: setup links and invitations, the check of a waiting
// enrollment, the restore of a stored deployment, forgetting this device and the device list.
#include <QPointer>
#include <variant>

#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/installer/NativeInstaller.h"
#include "KelvoMac/pairing/InstallInvitation.h"
#include "KelvoMac/recovery/AWSRecovery.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Errors.h"

namespace kelvo {
namespace {

constexpr const char* checkFailed = "Could not check approval. Your pending device key is saved; retry when online.";
constexpr const char* windowExpired = "This pairing window expired. Reopen it in AWS and scan the new code.";
constexpr const char* removeFailed = "Could not remove credentials from the Keychain.";

bool isRemoved(long status) {
    return status == keychain::success || status == keychain::itemNotFound;
}

}  // namespace

QCoro::Task<> AppModel::redeemSetupLink(std::string text, PairingConfirmation confirmPairing) {
    static constexpr const char* busy = "Stop the server before pairing.";
    if (hasActiveConnection()) throw KelvoError(busy);
    QPointer<AppModel> self(this);

    const auto link = URL::parse(text);
    if (link && isAllowedSetupScheme(link->scheme()) && link->host() != std::optional<std::string>("pair")) {
        co_await installer_->openSetupLink(text);
        co_return;
    }

    double now = clock().now();
    auto begun = PairingInvitation::beginResolve(text, now);
    // Asked here, on the reading that decides what happens next: whatever gets this far would
    // enroll this device.
    if (confirmPairing) {
        const bool confirmed = co_await confirmPairing();
        if (!self || !confirmed) co_return;
        if (hasActiveConnection()) throw KelvoError(busy);
        // The question may have stayed open for a while: the invitation is judged at the answer.
        now = clock().now();
        begun = PairingInvitation::beginResolve(text, now);
    }
    std::optional<PairingInvitation> resolved;
    if (auto* invitation = std::get_if<PairingInvitation>(&begun)) {
        resolved = std::move(*invitation);
    } else {
        const auto fetch = std::get<PairingInvitation::Fetch>(begun);
        const auto body = co_await fetchPairingData(fetch.windowURL);
        resolved = PairingInvitation::finishResolve(fetch, body, now);
    }
    if (!self) co_return;
    auto invitation = std::move(*resolved);

    if (isUITesting_) {
        setPendingEnrollment(
            PendingEnrollment{std::move(invitation), newIdentifier(), crypto::P256PrivateKey::generate(true).raw()});
        co_return;
    }

    const auto environment = enrollmentEnvironment();
    std::optional<PendingEnrollment> enrolled;
    std::exception_ptr failure;
    try {
        enrolled = co_await Enrollment::enroll(invitation, std::nullopt, environment);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        failure = std::current_exception();
        if (self) setPairingNotice(std::string(e.what()));
    }
    if (failure) {
        // Show the record the keychain holds now: the one saved before the failure, an older one,
        // or none.
        auto stored = co_await Enrollment::loadPendingEnrollmentAsync(environment);
        if (self) setPendingEnrollment(std::move(stored));
        std::rethrow_exception(failure);
    }
    if (!self) co_return;
    setPendingEnrollment(std::move(enrolled));
    setPairingNotice(std::nullopt);
    co_await refreshPairing();
    if (!self) co_return;
    ensureMonitoring();
}

QCoro::Task<> AppModel::refreshPairing() {
    if (installer_->record() || recovery_->active() || isUITesting_ || checkingPairing_) co_return;
    QPointer<AppModel> self(this);
    setCheckingPairing(true);

    if (pendingEnrollment_) {
        const PendingEnrollment pending = *pendingEnrollment_;
        const auto environment = enrollmentEnvironment();
        std::optional<bool> accepted;
        try {
            accepted = co_await Enrollment::isEnrollmentAccepted(pending, environment);
        } catch (const std::exception&) {
        }
        if (!self) co_return;
        if (!accepted) {
            setPairingNotice(checkFailed);
        } else if (!*accepted) {
            if (pending.invitation.expiresAt <= clock().now()) setPairingNotice(windowExpired);
        } else {
            bool finished = false;
            try {
                co_await Enrollment::finishEnrollment(pending, environment);
                finished = true;
            } catch (const std::exception&) {
            }
            if (!self) co_return;
            if (!finished) {
                setPairingNotice(checkFailed);
            } else {
                setConfiguration(pending.invitation.configuration());
                setPendingEnrollment(std::nullopt);
                setPairingNotice(std::nullopt);
                if (client_) client_->stopLiveUpdates();
                setIsDemo(false);
                setTunnel(makeTunnelClient(false));
                setSession(ServerSession::off());
                setWantsConnection(false);
                setLastChecked(std::nullopt);
                setLocationsLoadedAt(std::nullopt);
                configureControlClient();
                setMessage("Paired. Ready to connect.");
                setMessageIsSuccess(true);
                co_await refreshStatus();
                if (!self) co_return;
                co_await loadLocations(true);
                if (!self) co_return;
                ensureMonitoring();
            }
        }
    }

    auto aws = std::dynamic_pointer_cast<AWSControlClient>(client_);
    if (pairingWindow_ && isPaired_ && aws) {
        const auto shownId = pairingWindow_->windowId;
        try {
            auto status = co_await aws->pairingWindowStatus(false);
            if (!self) co_return;
            // A window closed, replaced or newly opened meanwhile keeps what it shows.
            if (pairingWindow_ && pairingWindow_->windowId == shownId) setPairingWindow(std::move(status));
        } catch (const CancellationError&) {
        } catch (const std::exception& e) {
            if (self) setPairingNotice(std::string(e.what()));
        }
        if (!self) co_return;
    }

    setCheckingPairing(false);
}

QCoro::Task<> AppModel::restoreDeployment() {
    if (const auto bytes = defaults_->data(Enrollment::deploymentKey)) {
        // A stored configuration that no longer passes its checks is not used; the stored value
        // itself is left for the user's next pairing to replace.
        std::optional<DeploymentConfiguration> restored;
        try {
            auto configuration = DeploymentConfiguration::decode(toString(*bytes));
            configuration.validate();
            restored = std::move(configuration);
        } catch (const std::exception&) {
        }
        setConfiguration(std::move(restored));
    }
    setPendingEnrollment(std::nullopt);
    setPairingNotice(std::nullopt);
    setWantsConnection(false);
    stopMonitoring();
    configureControlClient();
    co_await handleAppActivation();
}

void AppModel::forgetDevice() {
    if (!isIdle()) {
        setMessage("Disconnect before forgetting this device.");
        return;
    }
    if (!isUITesting_) {
        try {
            if (auth_) auth_->removeCredentials();
            if (!isRemoved(KeychainStore::deleteItem(KeychainStore::query("openvpn-credentials", true), keychain_)))
                throw KelvoError(removeFailed);
            if (!isRemoved(
                    KeychainStore::deleteItem(KeychainStore::query(Enrollment::pendingAccount, false), keychain_)))
                throw KelvoError(removeFailed);
        } catch (const std::exception& e) {
            setMessage(std::string(e.what()));
            return;
        }
    }
    stopMonitoring();
    setPendingEnrollment(std::nullopt);
    setPairingWindow(std::nullopt);
    setPairingNotice(std::nullopt);
    setDevices({});
    setDevicesError(std::nullopt);
    setNotifiedPairingProposals({});
    setShowSettings(false);
    setShowLocations(false);
    setShowDisconnectConfirmation(false);
    setShowCancelConnectionConfirmation(false);
    setSetupLinkError(std::nullopt);
    setStatusError(std::nullopt);
    setIsPaired(false);
    setWantsConnection(false);
    setSession(ServerSession::off());
    setLastChecked(std::nullopt);
    setMessage(std::nullopt);
}

void AppModel::discardPendingEnrollment() {
    if (!isUITesting_ &&
        !isRemoved(KeychainStore::deleteItem(KeychainStore::query(Enrollment::pendingAccount, false), keychain_))) {
        setPairingNotice(removeFailed);
        return;
    }
    setPendingEnrollment(std::nullopt);
    setPairingNotice(std::nullopt);
}

QCoro::Task<> AppModel::loadDevices() {
    auto aws = std::dynamic_pointer_cast<AWSControlClient>(client_);
    if (!aws || !isPaired_) co_return;
    QPointer<AppModel> self(this);
    try {
        auto list = co_await aws->listDevices();
        if (!self) co_return;
        setDevices(std::move(list));
        setDevicesError(std::nullopt);
    } catch (const CancellationError&) {
    } catch (const std::exception&) {
        if (self) setDevicesError("Couldn’t load devices. Try again.");
    }
}

}  // namespace kelvo
