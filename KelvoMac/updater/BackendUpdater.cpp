#include "KelvoMac/updater/BackendUpdater.h"

#include <nlohmann/json.hpp>

#include "Platform/core/Clock.h"
#include "Platform/core/Json.h"

namespace kelvo {

BackendUpdater::BackendUpdater(std::optional<BackendUpdateEnvironment> environment, const Clock* clock, QObject* parent)
    : QObject(parent),
      environment_(environment ? std::move(*environment) : BackendUpdateEnvironment::live()),
      clock_(clock ? clock : &Clock::system()) {
    // An unreadable or undecodable stored record is ignored; its bytes stay until the next store.
    try {
        const auto bytes = environment_.read();
        if (!bytes) return;
        const auto value = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        record_ = BackendUpdateRecord::fromJson(value);
    } catch (...) {
        record_.reset();
    }
}

BackendUpdater::~BackendUpdater() {
    lifetime_.cancel();
}

void BackendUpdater::setRecord(std::optional<BackendUpdateRecord> record) {
    record_ = std::move(record);
    Q_EMIT recordChanged();
}

void BackendUpdater::setBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    Q_EMIT busyChanged();
}

void BackendUpdater::setError(std::optional<std::string> error) {
    if (error_ == error) return;
    error_ = std::move(error);
    Q_EMIT errorChanged();
}

void BackendUpdater::setMessage(std::string message) {
    if (message_ == message) return;
    message_ = std::move(message);
    Q_EMIT messageChanged();
}

void BackendUpdater::persist() {
    const std::string text = record_ ? json::write(record_->toJson()) : std::string("null");
    environment_.write(Bytes(text.begin(), text.end()));
}

void BackendUpdater::store(BackendUpdateRecord record) {
    setRecord(std::move(record));
    persist();
}

void BackendUpdater::removeRecord(std::string message) {
    environment_.remove();
    setRecord(std::nullopt);
    setMessage(std::move(message));
}

CancellationToken BackendUpdater::runToken(const CancellationToken& caller, CancellationRegistration& link) const {
    CancellationToken run = lifetime_.child();
    link = caller.onCancel([run] { run.cancel(); });
    return run;
}

double BackendUpdater::now() const {
    return clock_->now();
}

bool BackendUpdater::canRepair() const {
    return !busy_ && error_ && (!record_ || record_->isRemote());
}

bool BackendUpdater::canSignInAgain() const {
    return !busy_ && record_ && !record_->scope && record_->grant && error_;
}

void BackendUpdater::signInAgain() {
    if (!canSignInAgain()) return;
    // Not revoked: the sign-in may belong to another AWS account.
    auto record = *record_;
    record.grant.reset();
    setRecord(std::move(record));
    try {
        persist();
        setError(
            "Sign in to the paired AWS account. Remove the previous Brindle VPN sign-in in that account’s AWS "
            "Connected applications to revoke its access.");
    } catch (const std::exception& e) {
        setError(std::string(e.what()));
    }
}

}  // namespace kelvo
