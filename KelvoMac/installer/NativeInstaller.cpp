// The installer's model: its fields, the record's restore at launch, storing and deleting the
// record, and the values the setup screen derives from it.
#include "KelvoMac/installer/NativeInstaller.h"

#include "KelvoMac/installer/ReplyMember.h"

#include <nlohmann/json.hpp>

#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/aws/InstallTransport.h"
#include "KelvoMac/aws/InstallationLogger.h"
#include "KelvoMac/pairing/Enrollment.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {

namespace {
constexpr long keychainItemNotFound = -25300;
constexpr const char* kPreviousInstallerGone =
    "The previous installer is no longer available. Choose Use a different setup link, then open a new setup code.";
}  // namespace

std::string setupActionTitle(const std::optional<NativeInstallRecord>& record, double now) {
    if (!record) return "Sign in with AWS";
    if (record->handedOff || record->stackStarted) return "Resume setup";
    if (record->grant) return now + 30 >= record->grant->expires ? "Sign in to continue" : "Install";
    if (!record->signupSelected) return "Sign in with AWS";
    return "Resume setup";
}

NativeInstaller::NativeInstaller(NativeInstallerEnvironment environment, QObject* parent)
    : QObject(parent),
      environment_(std::move(environment)),
      scheduler_(environment_.scheduler ? environment_.scheduler : &SleepScheduler::system()),
      transport_(environment_.transport ? environment_.transport : &InstallTransport::shared()) {
    restore();
}

NativeInstaller::~NativeInstaller() {
    *alive_ = false;
    lifetime_.cancel();
}

const Clock& NativeInstaller::clock() const {
    return scheduler_->clock();
}

EnrollmentEnvironment NativeInstaller::enrollmentEnvironment() const {
    return EnrollmentEnvironment{scheduler_, environment_.keychain, environment_.defaults.get(),
                                 environment_.deviceName};
}

void NativeInstaller::restore() {
    std::optional<NativeInstallRecord> stored;
    try {
        const auto bytes = KeychainStore::read(recordAccount, false, environment_.keychain);
        if (bytes) stored = NativeInstallRecord::decode(toString(*bytes));
    } catch (const std::exception&) {
        // A locked keychain or a record that cannot be read: start without one; the item stays
        // and is overwritten by the next store.
        return;
    }
    if (!stored || stored->redeemed == false) return;
    // Packages of release 0.6.1 cannot be installed any more; one whose stack was never given a
    // worker is dropped here so that the next run fetches a current one.
    if (!stored->workerURL && stored->plan) {
        try {
            const auto plan = json::parse(toString(*stored->plan));
            const auto* version = replyMember(plan, "version");
            if (version && *version == "0.6.1") stored->plan.reset();
        } catch (const std::exception&) {
        }
    }
    record_ = std::move(stored);
    if (record_->handedOff) setTitle("Installing…");
    if (record_->needsRestart == true) {
        setTitle("Start a fresh setup");
        setProgress(std::nullopt);
        setError(kPreviousInstallerGone);
    }
}

void NativeInstaller::persistRecord() {
    const auto text = record_ ? record_->encode() : std::string("null");
    KeychainStore::save(toBytes(text), recordAccount, false, environment_.keychain);
}

bool NativeInstaller::deleteStoredRecord() {
    const auto status = KeychainStore::deleteItem(KeychainStore::query(recordAccount, false), environment_.keychain);
    return status == 0 || status == keychainItemNotFound;
}

void NativeInstaller::finish() {
    if (!deleteStoredRecord()) throw KelvoError("Could not remove credentials from the Keychain.");
    setRecord(std::nullopt);
    setComplete(true);
    setTitle("Ready");
}

bool NativeInstaller::canStartOver() const {
    if (busy_) return false;
    // A handed-off installation belongs to its worker; only one the worker ended for good may be
    // discarded, as its failure message asks the user to start again.
    if (record_ && record_->handedOff && !workerEnded_) return false;
    if (!record_) return true;
    if (!record_->grant && !record_->stackStarted) return true;
    if (error_) return true;
    return record_->needsRestart == true;
}

void NativeInstaller::startOver() {
    if (!canStartOver()) return;
    if (!deleteStoredRecord()) {
        setError("Couldn’t reset setup. Try again.");
        return;
    }
    workerEnded_ = false;
    setRecord(std::nullopt);
    setError(std::nullopt);
}

bool NativeInstaller::needsAccountChoice() const {
    return record_ && !record_->signupSelected && !record_->grant && !record_->handedOff && !record_->stackStarted;
}

std::optional<std::string> NativeInstaller::accountID() const {
    if (!record_ || !record_->identity) return std::nullopt;
    const auto it = record_->identity->find("Account");
    if (it == record_->identity->end()) return std::nullopt;
    return it->second;
}

std::string NativeInstaller::actionTitle() const {
    return setupActionTitle(record_, clock().now());
}

// --- setters ---

void NativeInstaller::setRecord(std::optional<NativeInstallRecord> record) {
    // Every assignment notifies: the root view decides from the record's presence.
    record_ = std::move(record);
    Q_EMIT recordChanged();
    Q_EMIT changed();
}

void NativeInstaller::setBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    Q_EMIT busyChanged();
    Q_EMIT changed();
}

void NativeInstaller::setTitle(std::string title) {
    installationLogger().notice("Stage: " + title);
    if (title_ == title) return;
    title_ = std::move(title);
    Q_EMIT titleChanged();
    Q_EMIT changed();
}

void NativeInstaller::setError(std::optional<std::string> error) {
    if (error_ == error) return;
    error_ = std::move(error);
    Q_EMIT errorChanged();
    Q_EMIT changed();
}

void NativeInstaller::setComplete(bool complete) {
    if (complete_ == complete) return;
    complete_ = complete;
    Q_EMIT completeChanged();
    Q_EMIT changed();
}

void NativeInstaller::setProgress(std::optional<NativeInstallProgress> progress) {
    if (progress_ == progress) return;
    progress_ = progress;
    Q_EMIT progressChanged();
    Q_EMIT changed();
}

void NativeInstaller::setAttemptStartedAt(std::optional<double> at) {
    if (attemptStartedAt_ == at) return;
    attemptStartedAt_ = at;
    Q_EMIT attemptStartedAtChanged();
    Q_EMIT changed();
}

}  // namespace kelvo
