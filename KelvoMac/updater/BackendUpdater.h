// The one object through which the application updates the paired installation's backend. It
// holds the update in progress as one BackendUpdateRecord, stored through the environment after
// every step so that an update survives a restart, and runs it:
//  - locally, through the user's AWS account (advance: lock, verified package, template upload,
//    reviewed change set, execution, verification, finish);
//  - or by asking a backend that can update itself and following its reports (followRemoteUpdate).
// The screens start the user operations (prepare, repair, resume, cancel, check, signInAgain),
// which never throw: every failure becomes `error`. Main thread only; `busy` is the only guard
// between operations, and every operation reads the record afresh after each wait.
#pragma once

#include <QObject>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>
#include <nlohmann/json_fwd.hpp>

#include "KelvoCore/BackendManifest.h"
#include "KelvoMac/updater/BackendUpdateEnvironment.h"
#include "KelvoMac/updater/BackendUpdateRecord.h"
#include "Platform/app/CancellationToken.h"

namespace kelvo {

class Clock;

// An AWS stack description's outputs as OutputKey -> OutputValue; the first of duplicate keys wins.
// Anything that is not a list of string maps gives the empty map. Pure.
std::map<std::string, std::string> stackOutputs(const nlohmann::ordered_json& stack);

class BackendUpdater : public QObject {
    Q_OBJECT

public:
    // Without an environment the live one; `clock` (the system's by default) gives the time stamps
    // the update compares: the lock time, the package's and the sign-in's expiry.
    explicit BackendUpdater(std::optional<BackendUpdateEnvironment> environment = std::nullopt,
                            const Clock* clock = nullptr, QObject* parent = nullptr);
    ~BackendUpdater() override;

    const std::optional<BackendUpdateRecord>& record() const { return record_; }
    bool busy() const { return busy_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::string& message() const { return message_; }
    void setError(std::optional<std::string> error);

    // --- user operations; failures go to error() ---
    bool canRepair() const;
    bool canSignInAgain() const;
    QCoro::Task<> resume(CancellationToken token = {});
    QCoro::Task<> cancel(CancellationToken token = {});
    QCoro::Task<> prepare(DeploymentConfiguration configuration, std::optional<BackendManifest> manifest,
                          CancellationToken token = {});
    QCoro::Task<> repair(DeploymentConfiguration configuration, std::optional<BackendManifest> manifest,
                         CancellationToken token = {});
    QCoro::Task<> check(DeploymentConfiguration configuration, std::optional<BackendManifest> manifest,
                        CancellationToken token = {});
    void signInAgain();

    // --- the steps below them; these throw ---
    // Writes the record (null when there is none) through the environment.
    void persist();
    // One run of the update from its stored phase.
    QCoro::Task<> advance(CancellationToken token);
    // Starts (when not yet asked) and follows an update the backend applies itself.
    QCoro::Task<> followRemoteUpdate(CancellationToken token);
    // Ends a verified local update: sign-out, lock release, record removal.
    QCoro::Task<> finish(std::shared_ptr<BackendUpdateAWS> session, BackendUpdateScope scope, CancellationToken token);
    // The connected AWS session of the record's sign-in, checked against the paired account.
    QCoro::Task<std::shared_ptr<BackendUpdateAWS>> signIn(CancellationToken token);
    // Finds and checks the installation's stack and builds the update's scope.
    QCoro::Task<BackendUpdateScope> discoverScope(std::shared_ptr<BackendUpdateAWS> session, BackendUpdateRecord record,
                                                  CancellationToken token);
    // Deletes the maintenance lock (and the bootstrap lock) while it is this update's.
    QCoro::Task<> releaseLocks(std::shared_ptr<BackendUpdateAWS> session, BackendUpdateScope scope,
                               CancellationToken token);
    // Has the installation revoke the record's sign-in, then forgets it.
    QCoro::Task<> revokeGrant(CancellationToken token);

Q_SIGNALS:
    void recordChanged();
    void busyChanged();
    void errorChanged();
    void messageChanged();

private:
    void setRecord(std::optional<BackendUpdateRecord> record);
    void setBusy(bool busy);
    void setMessage(std::string message);
    // Makes `record` current and stores it.
    void store(BackendUpdateRecord record);
    // Deletes the stored record, then forgets it.
    void removeRecord(std::string message);
    // The run's token: cancelled with the caller's token and when the updater goes away.
    CancellationToken runToken(const CancellationToken& caller, CancellationRegistration& link) const;
    double now() const;

    QCoro::Task<> advanceLocal(CancellationToken token);
    QCoro::Task<> runPrepare(std::shared_ptr<BackendUpdateAWS> session, BackendUpdateScope& scope,
                             CancellationToken token);
    QCoro::Task<> runCreating(std::shared_ptr<BackendUpdateAWS> session, const BackendUpdateScope& scope,
                              CancellationToken token);
    QCoro::Task<> runExecute(std::shared_ptr<BackendUpdateAWS> session, const BackendUpdateScope& scope,
                             CancellationToken token);
    QCoro::Task<> runVerify(std::shared_ptr<BackendUpdateAWS> session, BackendUpdateScope& scope,
                            CancellationToken token);
    QCoro::Task<> rebuildServer(CancellationToken token);
    QCoro::Task<> cancelRecorded(CancellationToken token);

    BackendUpdateEnvironment environment_;
    const Clock* clock_;
    std::optional<BackendUpdateRecord> record_;
    bool busy_ = false;
    std::optional<std::string> error_;
    std::string message_;
    // Cancelled when the updater goes away, which ends every running operation before it touches it.
    CancellationToken lifetime_;
};

}  // namespace kelvo
