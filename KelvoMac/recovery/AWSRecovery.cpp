#include "KelvoMac/recovery/AWSRecovery.h"

namespace kelvo {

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

void AWSRecovery::setComplete(bool value) {
    if (complete_ == value) return;
    complete_ = value;
    Q_EMIT completeChanged();
}

void AWSRecovery::setError(std::optional<std::string> value) {
    if (error_ == value) return;
    error_ = std::move(value);
    Q_EMIT errorChanged();
}

void AWSRecovery::reset() {
    // No recovery record is kept yet, so a reset always starts afresh.
    setComplete(false);
    setError(std::nullopt);
    setActive(false);
}

QCoro::Task<> AWSRecovery::discover() {
    co_return;
}

}  // namespace kelvo
