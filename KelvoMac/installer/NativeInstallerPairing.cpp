// The first pairing: this device proposes itself in the new installation's pairing window, tells
// the worker which proposal is its own, and waits until the installation accepts it.
#include <chrono>
#include <nlohmann/json.hpp>

#include "KelvoCore/KelvoSigning.h"
#include "KelvoMac/aws/InstallTransport.h"
#include "KelvoMac/aws/SetupText.h"
#include "KelvoMac/installer/NativeInstaller.h"
#include "KelvoMac/installer/NoHeaders.h"
#include "KelvoMac/pairing/Enrollment.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {

constexpr int kAcceptanceChecks = 60;
constexpr std::chrono::seconds kAcceptanceInterval{3};

std::string fingerprint(const Bytes& privateKey) {
    try {
        return KelvoSigning::hash(crypto::P256PrivateKey::fromRaw(privateKey).publicKey().x963());
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

QCoro::Task<> NativeInstaller::pairDevice(URL pairingURL, URL workerURL, CancellationToken token) {
    if (!record_) throw CancellationError();
    const auto privateKey = record_->privateKey;
    std::optional<std::string> account;
    if (record_->identity) {
        if (const auto it = record_->identity->find("Account"); it != record_->identity->end()) account = it->second;
    }
    const auto statusSecret = record_->status;
    const auto environment = enrollmentEnvironment();

    setProgress(NativeInstallProgress::pairing);
    setTitle(progressTitle(NativeInstallProgress::pairing));

    // An earlier proposal of this key that was accepted meanwhile finishes the pairing at once.
    if (auto stored = co_await Enrollment::loadPendingEnrollmentAsync(environment, token);
        stored && stored->privateKey == privateKey) {
        if (co_await Enrollment::isEnrollmentAccepted(*stored, environment, token)) {
            co_await Enrollment::finishEnrollment(*stored, environment, token);
            finish();
            co_return;
        }
    }

    const auto window = co_await transport_->sendSetupRequest(pairingURL.appendingPathComponent("api/window"),
                                                              std::nullopt, std::nullopt, noHeaders, false, token);
    auto invitation = PairingInvitation::parse(jsonText(window.object), clock().now());
    // The window must belong to the account that was signed in and to the page the worker named.
    if (!account || *account != invitation.accountId || invitation.pairingURL.host() != pairingURL.host())
        throw KelvoError("Pairing account did not match.");

    const auto windowId = invitation.windowId;
    const auto pending = co_await Enrollment::enroll(std::move(invitation), privateKey, environment, token);

    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["windowId"] = windowId;
    body["proposalId"] = pending.proposalID;
    body["fingerprint"] = fingerprint(pending.privateKey);
    co_await transport_->sendSetupRequest(workerURL.appendingPathComponent("pair"), std::move(body), statusSecret,
                                          noHeaders, false, token);

    for (int checks = 0;;) {
        if (co_await Enrollment::isEnrollmentAccepted(pending, environment, token)) {
            co_await Enrollment::finishEnrollment(pending, environment, token);
            finish();
            co_return;
        }
        co_await sleepFor(*scheduler_, kAcceptanceInterval, token);
        if (checks + 1 == kAcceptanceChecks) throw KelvoError("Pairing is still finishing. Choose Resume setup.");
        ++checks;
    }
}

}  // namespace kelvo
