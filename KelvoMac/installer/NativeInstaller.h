// The backend installer: the one model of a native installation of the VPN backend into the
// user's AWS account. It holds the installation's record (kept in the keychain item
// "native-install-v1" and rewritten after every step) and what the setup screen shows: whether an
// operation runs, the stage title, the last error, the timeline step, and whether the
// installation completed with this device paired.
//
// The road of one installation: a setup link is taken in and its code redeemed at the setup
// service (openSetupLink); a first run signs in to AWS and checks the signed-in identity; the next
// run fetches the installation package, creates the installer stack and waits for its worker
// (install), hands the AWS sign-in over to the worker, follows it until the backend is deployed
// (waitForInstallation) and pairs this device as the installation's first (pairDevice). Every run
// starts from what the stored record holds, so an installation stopped by a failure, a cancelled
// task or the end of the application resumes where it stopped.
//
// Main thread only. `busy` is the only exclusion between operations; operations re-read the
// record after every wait. The object cancels its operations when it is destroyed.
#pragma once

#include <QObject>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>
#include <nlohmann/json_fwd.hpp>

#include "KelvoMac/aws/AWSBrowserSession.h"
#include "KelvoMac/installer/NativeInstallProgress.h"
#include "KelvoMac/installer/NativeInstallRecord.h"
#include "Platform/app/CancellationToken.h"
#include "Platform/app/KeychainBackend.h"
#include "Platform/app/SleepScheduler.h"
#include "Platform/app/UserDefaults.h"

namespace kelvo {

class InstallTransport;
class NativeAWS;
struct EnrollmentEnvironment;

// What the installer runs on; empty members take the process's own.
struct NativeInstallerEnvironment {
    SleepScheduler* scheduler = nullptr;          // waits and time
    std::shared_ptr<KeychainBackend> keychain;    // the record and the enrollment
    std::shared_ptr<UserDefaults> defaults;       // receives the paired deployment
    const InstallTransport* transport = nullptr;  // setup service, worker, sign-in and MCP requests
    std::optional<std::string> deviceName;        // the name this device proposes itself under
    AWSBrowserSession::Factory browserFactory;    // the sign-in's browser; empty: the installed one
};

// The primary button's label for a record at a time (seconds since 1970): "Sign in with AWS",
// "Sign in to continue", "Install" or "Resume setup".
std::string setupActionTitle(const std::optional<NativeInstallRecord>& record, double now);

class NativeInstaller : public QObject {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;

    static constexpr const char* recordAccount = "native-install-v1";
    static constexpr const char* pendingAccount = "native-install-v1-pending";

    // Restores the stored record ("native-install-v1"): an unreadable or unredeemed record is
    // left in the keychain and not taken up.
    explicit NativeInstaller(NativeInstallerEnvironment environment = {}, QObject* parent = nullptr);
    ~NativeInstaller() override;

    // --- observable state ---
    const std::optional<NativeInstallRecord>& record() const { return record_; }
    bool busy() const { return busy_; }
    bool isBusy() const { return busy_; }
    const std::string& title() const { return title_; }
    const std::optional<std::string>& error() const { return error_; }
    bool complete() const { return complete_; }
    std::optional<NativeInstallProgress> progress() const { return progress_; }
    std::optional<double> attemptStartedAt() const { return attemptStartedAt_; }

    // --- derived values ---
    bool canStartOver() const;
    bool needsAccountChoice() const;
    std::optional<std::string> accountID() const;
    // setupActionTitle for the current record and time.
    std::string actionTitle() const;
    const Clock& clock() const;

    // --- record operations ---
    // Writes the record's JSON (null without a record) to "native-install-v1"; throws the
    // keychain's failure.
    void persistRecord();
    // Ends a successful installation: deletes the stored record, sets `complete` and "Ready".
    // Throws "Could not remove credentials from the Keychain." when the item cannot be deleted.
    void finish();
    // Discards the installation when canStartOver allows it; failures end in `error`.
    void startOver();

    // --- operations ---
    // Takes in a setup link and redeems its code. Throws the sentence the user sees.
    QCoro::Task<> openSetupLink(std::string text);
    // POST "api/<endpoint>" to the record's setup origin with the code and device secret (and
    // "options" when given); returns the reply object.
    QCoro::Task<Json> postSetup(std::string endpoint, std::optional<Json> options, CancellationToken token = {});
    // Carries the installation forward from what the record holds. Never throws: failures end in
    // `error`. An account choice (true: create a new AWS account) is stored first.
    QCoro::Task<> run(std::optional<bool> accountChoice = std::nullopt, CancellationToken token = {});
    // Runs when the record's installer stack was started or the installation handed off.
    QCoro::Task<> resumeIfStarted(CancellationToken token = {});

    // Steps of the run, public for their tests.
    // The installation package, the installer stack and the hand-off to its worker.
    QCoro::Task<> install(NativeAWS& aws, CancellationToken token = {});
    // Follows the worker until the installation completes, then pairs this device.
    QCoro::Task<> waitForInstallation(CancellationToken token = {});
    // Proposes this device in the installation's pairing window and waits for its acceptance.
    QCoro::Task<> pairDevice(URL pairingURL, URL workerURL, CancellationToken token = {});

Q_SIGNALS:
    void recordChanged();
    void busyChanged();
    void titleChanged();
    void errorChanged();
    void completeChanged();
    void progressChanged();
    void attemptStartedAtChanged();
    // After any of the above.
    void changed();

private:
    // Setters that notify only on a change (the title logs every assignment).
    void setRecord(std::optional<NativeInstallRecord> record);
    void setBusy(bool busy);
    void setTitle(std::string title);
    void setError(std::optional<std::string> error);
    void setComplete(bool complete);
    void setProgress(std::optional<NativeInstallProgress> progress);
    void setAttemptStartedAt(std::optional<double> at);
    // Changes the record in place (nothing without a record) and notifies once.
    template <typename Change>
    void modifyRecord(Change&& change) {
        if (!record_) return;
        change(*record_);
        Q_EMIT recordChanged();
        Q_EMIT changed();
    }
    void restore();
    bool deleteStoredRecord();  // false on a keychain failure other than "not found"

    QCoro::Task<> redeem(std::string text, InstallInvitation invitation);
    QCoro::Task<> runSteps(std::optional<bool> accountChoice, CancellationToken token);
    QCoro::Task<> handOff(URL workerURL, NativeGrant grant, std::string handoffSecret, CancellationToken token);
    QCoro::Task<> waitForStack(NativeAWS& aws, std::string stackName, std::string tagKey, std::string id,
                               CancellationToken token);
    // The caller's token joined with the installer's own lifetime.
    CancellationToken operationToken() const { return lifetime_.child(); }
    EnrollmentEnvironment enrollmentEnvironment() const;

    NativeInstallerEnvironment environment_;
    SleepScheduler* scheduler_;
    const InstallTransport* transport_;
    CancellationToken lifetime_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    std::optional<NativeInstallRecord> record_;
    bool busy_ = false;
    std::string title_ = "Set up your VPN";
    std::optional<std::string> error_;
    bool complete_ = false;
    std::optional<NativeInstallProgress> progress_;
    std::optional<double> attemptStartedAt_;
    // The worker of a handed-off installation ended it for good ("FAILED", "EXPIRED" or its
    // status refused with 403): the record may then be discarded although it was handed off.
    bool workerEnded_ = false;
};

}  // namespace kelvo
