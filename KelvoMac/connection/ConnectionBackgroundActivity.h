// Whether the application may keep working on a connection: a background-execution token is held
// while a connection is wanted, and the live-status monitor may run while the application is in
// the foreground or holds a token. A desktop application is never suspended, so the token is an
// inert placeholder and the activity always counts as in the foreground. Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "KelvoMac/connection/BackgroundExecution.h"

namespace kelvo {

class ConnectionBackgroundActivity {
public:
    using Begin = std::function<std::shared_ptr<BackgroundExecution>(std::function<void()> expiration)>;

    ConnectionBackgroundActivity();
    ~ConnectionBackgroundActivity();
    ConnectionBackgroundActivity(const ConnectionBackgroundActivity&) = delete;
    ConnectionBackgroundActivity& operator=(const ConnectionBackgroundActivity&) = delete;

    void setConnecting(bool value);
    void enterForeground();
    void handleExpiration();

    bool isForeground() const { return isForeground_; }
    bool isInForeground() const { return isForeground_; }
    bool connecting() const { return connecting_; }
    bool isConnecting() const { return connecting_; }
    bool holdsToken() const { return operation_ != nullptr; }
    const std::shared_ptr<BackgroundExecution>& operation() const { return operation_; }

    // Runs when the activity ends while the application is not in the foreground.
    void setOnSuspension(std::function<void()> action) { onSuspension_ = std::move(action); }
    void setSuspensionHook(std::function<void()> action) { setOnSuspension(std::move(action)); }
    void setBegin(Begin begin) { begin_ = std::move(begin); }

private:
    void beginToken();

    std::shared_ptr<BackgroundExecution> operation_;
    bool connecting_ = false;
    bool isForeground_ = true;
    std::function<void()> onSuspension_;
    Begin begin_;
    // The expiration handler holds the activity weakly through this.
    std::shared_ptr<ConnectionBackgroundActivity*> self_;
};

}  // namespace kelvo
