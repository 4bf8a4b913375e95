// Enrollment of this device with an installation: make a signing key, keep the pending record in
// the keychain, propose the key to the installation's pairing API with a signed proposal, and
// learn of the approval by asking the control API for the session with the pending key. The
// first time that succeeds the key becomes the device credential and the installation's
// deployment is stored.
//
// The application model, the installer and access recovery use these. Main thread only; the
// asynchronous calls wait only on the keychain and the network.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>
#include <nlohmann/json_fwd.hpp>

#include "KelvoCore/PairingInvitation.h"
#include "KelvoMac/pairing/PendingEnrollment.h"
#include "Platform/app/CancellationToken.h"
#include "Platform/app/KeychainBackend.h"
#include "Platform/app/SleepScheduler.h"
#include "Platform/app/UserDefaults.h"
#include "Platform/core/Bytes.h"

namespace kelvo {

// Where an enrollment keeps its state and how it reaches the network.
struct EnrollmentEnvironment {
    SleepScheduler* scheduler = nullptr;        // null: the system scheduler; its clock gives the time
    std::shared_ptr<KeychainBackend> keychain;  // null: the process's keychain
    UserDefaults* defaults = nullptr;           // receives "deployment-v1"; required by finishEnrollment
    std::optional<std::string> deviceName;      // the name proposed; default: computerName()
};

namespace Enrollment {

inline constexpr const char* pendingAccount = "pending-enrollment-v1";
inline constexpr const char* deploymentKey = "deployment-v1";

// The error body of the proposal endpoint: {"message": text}.
struct Failure {
    std::string message;
    static Failure fromJson(const nlohmann::ordered_json& value, const std::string& path = {});
};

// The stored record; none when there is none, it cannot be read or it does not decode. The
// plain form blocks on the keychain.
std::optional<PendingEnrollment> loadPendingEnrollment(const EnrollmentEnvironment& environment);
QCoro::Task<std::optional<PendingEnrollment>> loadPendingEnrollmentAsync(EnrollmentEnvironment environment,
                                                                         CancellationToken token = {});

// Validates the invitation, stores (or reuses) the pending record, returns at once when the key
// is already accepted, else sends the signed proposal. Returns the stored record.
QCoro::Task<PendingEnrollment> enroll(PairingInvitation invitation, std::optional<Bytes> privateKey,
                                      EnrollmentEnvironment environment, CancellationToken token = {});

// Whether the installation answers GET "session" signed with the pending key with exactly 200.
QCoro::Task<bool> isEnrollmentAccepted(PendingEnrollment pending, EnrollmentEnvironment environment,
                                       CancellationToken token = {});

// Stores the pending key as the device credential and the invitation's deployment under
// "deployment-v1", then deletes the pending record.
QCoro::Task<> finishEnrollment(PendingEnrollment pending, EnrollmentEnvironment environment,
                               CancellationToken token = {});

}  // namespace Enrollment
}  // namespace kelvo
