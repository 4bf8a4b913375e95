// Access recovery: finds the user's installation in the AWS account and restores this device's
// access when no paired device is left. This first form holds the state the application model
// reads; the discovery flow comes with access recovery itself.
#pragma once

#include <QObject>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace kelvo {

class AWSRecovery : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool complete READ complete NOTIFY completeChanged)

public:
    explicit AWSRecovery(QObject* parent = nullptr) : QObject(parent) {}

    bool active() const { return active_; }
    bool busy() const { return busy_; }
    bool complete() const { return complete_; }
    const std::optional<std::string>& error() const { return error_; }

    void setActive(bool value);
    void setBusy(bool value);
    void setComplete(bool value);
    void setError(std::optional<std::string> value);

    // Back to the start of a recovery, unless a stored recovery is under way.
    void reset();
    // Signs in to AWS, lists the installations, then chooses, updates or restores one.
    QCoro::Task<> discover();

Q_SIGNALS:
    void activeChanged();
    void busyChanged();
    void completeChanged();
    void errorChanged();

private:
    bool active_ = false;
    bool busy_ = false;
    bool complete_ = false;
    std::optional<std::string> error_;
};

}  // namespace kelvo
