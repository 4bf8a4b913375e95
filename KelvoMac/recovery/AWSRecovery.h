// Access recovery: a user with no paired device left signs in to AWS, finds the installation
// among the account's CloudFormation stacks, updates it when it is too old, has it open a
// recovery pairing window (through its owner function or a restore pairing stack), enrolls this
// device with a key of its own, gets the enrollment approved inside the AWS account, completes
// the pairing and revokes the AWS sign-in.
//
// AWSRecovery is the one observable state of it, held by the application model; the recovery
// screen shows it and starts its steps. Every step reports only through the observable fields
// (busy, title, error, active, targets, complete) and never throws; each returns at once while
// `busy` is set, which is tested and set with no wait in between, so two steps never overlap.
// The record mirrors the progress in the keychain item "aws-recovery-v1"; a failed step leaves
// every change saved so far, and running it again skips what the record shows as done.
//
// The steps are defined in their own files: discovery (AWSRecoveryDiscovery.cpp), restore and
// approval (AWSRecoveryRestore.cpp), choice, finish and sign-out (AWSRecoveryFinish.cpp), the
// update of an outdated installation (AWSRecoveryUpdate.cpp). Main thread only.
#pragma once

#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>
#include <nlohmann/json_fwd.hpp>

#include "KelvoMac/aws/NativeAWS.h"
#include "KelvoMac/aws/NativeGrant.h"
#include "KelvoMac/pairing/Enrollment.h"
#include "KelvoMac/recovery/RecoveryRecord.h"
#include "KelvoMac/recovery/RecoveryTarget.h"
#include "KelvoMac/recovery/RecoveryUpdate.h"
#include "Platform/app/CancellationToken.h"
#include "Platform/app/KeychainBackend.h"
#include "Platform/app/Resources.h"
#include "Platform/app/SleepScheduler.h"
#include "Platform/app/UserDefaults.h"

namespace kelvo {

class InstallTransport;

// What recovery runs on. Every member left empty takes the application's own.
struct AWSRecoveryEnvironment {
    SleepScheduler* scheduler = nullptr;              // the system scheduler; time comes from its clock
    std::shared_ptr<KeychainBackend> keychain;        // the process's keychain
    const InstallTransport* transport = nullptr;      // InstallTransport::shared()
    UserDefaults* defaults = nullptr;                 // receives "deployment-v1" when access is restored
    std::optional<std::string> deviceName;            // the name this device proposes itself under
    std::shared_ptr<const ResourceLoader> resources;  // holds "RecoveryRelease.json"; the Qt resources
    AWSSignInEnvironment signIn;                      // the normal AWS sign-in's
    RecoveryUpdateEnvironment update;                 // the recovery update's package download
};

class AWSRecovery final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool complete READ complete NOTIFY completeChanged)
    Q_PROPERTY(std::string title READ title NOTIFY titleChanged)
    Q_PROPERTY(std::optional<std::string> error READ error NOTIFY errorChanged)

public:
    // The AWS sign-in a discovery runs when the record holds none.
    using SignInStep = std::function<QCoro::Task<NativeGrant>(CancellationToken)>;

    static constexpr const char* recordAccount = RecoveryRecord::keychainAccount;
    static constexpr int stackPolls = 120;
    static constexpr int acceptanceChecks = 120;

    // Restores the stored record, if one decodes; a recovery under way at the last quit is then
    // on screen again with the installations it had found.
    explicit AWSRecovery(AWSRecoveryEnvironment environment = {}, QObject* parent = nullptr);
    ~AWSRecovery() override;

    const std::optional<RecoveryRecord>& record() const { return record_; }
    bool active() const { return active_; }
    bool busy() const { return busy_; }
    const std::string& title() const { return title_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::vector<RecoveryTarget>& targets() const { return targets_; }
    bool complete() const { return complete_; }

    // Every write of record and targets notifies; the others only when the value changes.
    void setRecord(std::optional<RecoveryRecord> value);
    void setActive(bool value);
    void setBusy(bool value);
    void setTitle(std::string value);
    void setError(std::optional<std::string> value);
    void setTargets(std::vector<RecoveryTarget> value);
    void setComplete(bool value);

    // Whether the installation to recover must be updated first.
    bool needsUpdate() const;
    // A sign-in whose discovery failed before it listed any installation.
    bool canResume() const;
    // Whether the user may sign out and start over: a recovery is stored and no step runs.
    bool canForgetSignIn() const;

    // Back to the start of a recovery, unless a stored recovery is under way.
    void reset();
    // Saves the record in the keychain. Throws the keychain's sentence.
    void persist();

    // --- discovery (AWSRecoveryDiscovery.cpp) ---
    // Signs in (unless the record holds a grant), checks the account, lists its installations and
    // publishes them. Without a step, the normal AWS sign-in.
    QCoro::Task<> discover(SignInStep signIn = {});
    SignInStep normalSignIn() const;

    // --- restore and approval (AWSRecoveryRestore.cpp) ---
    // Has the chosen installation open a recovery window, enrolls this device, gets it approved
    // and finishes; continues from the record's phase.
    QCoro::Task<> restore();

    // --- choice, finish and sign-out (AWSRecoveryFinish.cpp) ---
    QCoro::Task<> choose(RecoveryTarget target);
    // Completes the approved enrollment, revokes the AWS sign-in and deletes the record. Throws.
    QCoro::Task<> finish(CancellationToken token = {});
    // Revokes the AWS sign-in at the installation and clears the grant. Throws.
    QCoro::Task<> revokeSignIn(CancellationToken token = {});
    void close();
    void dismissCompleted();
    // Signs out and starts over while no step runs: revokes the sign-in where the installation
    // confirms it, then deletes the record with its tokens on this device. The paired deployment
    // and any enrollment stay as they are.
    QCoro::Task<> forgetSignIn();
    static std::vector<std::map<std::string, std::string>> stackParameters(
        const std::map<std::string, std::string>& map);

    // --- the update of an outdated installation (AWSRecoveryUpdate.cpp) ---
    QCoro::Task<> update(RecoveryTarget target);
    // The update's save hook: stores it in the record and saves the record. Throws.
    QCoro::Task<> updateRecord(RecoveryUpdate update, CancellationToken token = {});

Q_SIGNALS:
    void recordChanged();
    void activeChanged();
    void busyChanged();
    void titleChanged();
    void errorChanged();
    void targetsChanged();
    void completeChanged();

private:
    // The run's AWS session on the record's grant.
    std::unique_ptr<NativeAWS> makeSession(const NativeGrant& grant) const;
    QCoro::Task<> persistAsync(CancellationToken token);
    // Deletes the keychain item; the keychain's status.
    QCoro::Task<long> deleteRecordItem(CancellationToken token);
    EnrollmentEnvironment enrollmentEnvironment() const;
    double now() const;
    bool grantIsCurrent() const;

    // The bodies of the steps; they throw, and the steps apply their failure rules.
    QCoro::Task<> discoverSteps(SignInStep signIn, CancellationToken token);
    QCoro::Task<> restoreSteps(RecoveryTarget target, CancellationToken token);
    QCoro::Task<> openInOwnerMode(NativeAWS& aws, const RecoveryTarget& target, CancellationToken token);
    QCoro::Task<> openInStackMode(NativeAWS& aws, const RecoveryTarget& target, CancellationToken token);
    QCoro::Task<bool> pairingStackIsLive(NativeAWS& aws, const RecoveryTarget& target, CancellationToken token);
    QCoro::Task<> approveAndFinish(NativeAWS& aws, const RecoveryTarget& target, nlohmann::ordered_json window,
                                   CancellationToken token);
    QCoro::Task<RecoveryTarget> updateSteps(RecoveryTarget target, CancellationToken token);

    AWSRecoveryEnvironment environment_;
    CancellationToken lifetime_;  // cancelled with the object: every wait of a step ends

    std::optional<RecoveryRecord> record_;
    bool active_ = false;
    bool busy_ = false;
    std::string title_ = "Recover your VPN";
    std::optional<std::string> error_;
    std::vector<RecoveryTarget> targets_;
    bool complete_ = false;
};

}  // namespace kelvo
