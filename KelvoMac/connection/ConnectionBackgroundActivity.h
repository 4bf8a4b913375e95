// Keeps the application working in the background while a connection is wanted. This first form
// only remembers what it was told; the connection flow gives it its token.
#pragma once

#include <functional>

namespace kelvo {

class ConnectionBackgroundActivity {
public:
    void setConnecting(bool connecting) { connecting_ = connecting; }
    bool isConnecting() const { return connecting_; }

    void enterForeground() { foreground_ = true; }
    bool isInForeground() const { return foreground_; }

    // Called when the system suspends the application's background work.
    void setSuspensionHook(std::function<void()> hook) { suspensionHook_ = std::move(hook); }

private:
    bool connecting_ = false;
    bool foreground_ = true;
    std::function<void()> suspensionHook_;
};

}  // namespace kelvo
