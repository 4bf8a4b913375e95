#include "KelvoMac/recovery/AWSRecovery.h"

#include <nlohmann/json.hpp>

#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/aws/InstallTransport.h"
#include "Platform/core/Errors.h"

namespace kelvo {

AWSRecovery::AWSRecovery(AWSRecoveryEnvironment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {
    if (!environment_.scheduler) environment_.scheduler = &SleepScheduler::system();
    if (!environment_.resources) environment_.resources = std::make_shared<const QtResourceLoader>();
    if (!environment_.signIn.scheduler) environment_.signIn.scheduler = environment_.scheduler;
    if (!environment_.signIn.transport) environment_.signIn.transport = environment_.transport;
    if (!environment_.update.scheduler) environment_.update.scheduler = environment_.scheduler;

    // A missing, unreadable or undecodable item leaves no recovery and stays as it is.
    try {
        const auto bytes = KeychainStore::read(recordAccount, false, environment_.keychain);
        if (!bytes) return;
        auto restored =
            RecoveryRecord::decode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        targets_ = restored.availableTargets.value_or(std::vector<RecoveryTarget>{});
        record_ = std::move(restored);
        active_ = true;
    } catch (const std::exception&) {
    }
}

AWSRecovery::~AWSRecovery() {
    lifetime_.cancel();
}

void AWSRecovery::setRecord(std::optional<RecoveryRecord> value) {
    record_ = std::move(value);
    Q_EMIT recordChanged();
}

void AWSRecovery::setActive(bool value) {
    if (active_ == value) return;
    active_ = value;
    Q_EMIT activeChanged();
}

void AWSRecovery::setBusy(bool value) {
    if (busy_ == value) return;
    busy_ = value;
    Q_EMIT busyChanged();
}

void AWSRecovery::setTitle(std::string value) {
    if (title_ == value) return;
    title_ = std::move(value);
    Q_EMIT titleChanged();
}

void AWSRecovery::setError(std::optional<std::string> value) {
    if (error_ == value) return;
    error_ = std::move(value);
    Q_EMIT errorChanged();
}

void AWSRecovery::setTargets(std::vector<RecoveryTarget> value) {
    targets_ = std::move(value);
    Q_EMIT targetsChanged();
}

void AWSRecovery::setComplete(bool value) {
    if (complete_ == value) return;
    complete_ = value;
    Q_EMIT completeChanged();
}

bool AWSRecovery::needsUpdate() const {
    if (record_ && record_->target) return !record_->target->supportsRecovery();
    if (targets_.empty()) return false;
    for (const auto& target : targets_) {
        if (target.supportsRecovery()) return false;
    }
    return true;
}

bool AWSRecovery::canResume() const {
    return !busy_ && record_ && record_->grant && !record_->target && targets_.empty() && error_;
}

bool AWSRecovery::canForgetSignIn() const {
    return !busy_ && record_.has_value();
}

void AWSRecovery::reset() {
    if (!record_) {
        setComplete(false);
        setError(std::nullopt);
        setTitle("Recover your VPN");
        setTargets({});
    }
    setActive(record_ && record_->grant);
}

void AWSRecovery::persist() {
    if (!record_) return;
    KeychainStore::save(toBytes(record_->encode()), recordAccount, false, environment_.keychain);
}

QCoro::Task<> AWSRecovery::persistAsync(CancellationToken token) {
    if (!record_) co_return;
    co_await KeychainStore::saveAsync(toBytes(record_->encode()), recordAccount, false, std::move(token),
                                      environment_.keychain);
}

QCoro::Task<long> AWSRecovery::deleteRecordItem(CancellationToken token) {
    return KeychainStore::deleteItemAsync(KeychainStore::query(recordAccount, false), std::move(token),
                                          environment_.keychain);
}

std::unique_ptr<NativeAWS> AWSRecovery::makeSession(const NativeGrant& grant) const {
    if (environment_.transport) return std::make_unique<NativeAWS>(grant, *environment_.transport);
    return std::make_unique<NativeAWS>(grant);
}

EnrollmentEnvironment AWSRecovery::enrollmentEnvironment() const {
    return EnrollmentEnvironment{environment_.scheduler, environment_.keychain, environment_.defaults,
                                 environment_.deviceName};
}

double AWSRecovery::now() const {
    return environment_.scheduler->clock().now();
}

bool AWSRecovery::grantIsCurrent() const {
    return record_ && record_->grant && record_->grant->expires > now();
}

}  // namespace kelvo
