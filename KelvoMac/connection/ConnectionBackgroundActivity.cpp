#include "KelvoMac/connection/ConnectionBackgroundActivity.h"

#include "KelvoMac/connection/ForegroundOperation.h"

namespace kelvo {

ConnectionBackgroundActivity::ConnectionBackgroundActivity()
    : begin_([](std::function<void()>) { return std::make_shared<ForegroundOperation>(); }),
      self_(std::make_shared<ConnectionBackgroundActivity*>(this)) {}

ConnectionBackgroundActivity::~ConnectionBackgroundActivity() = default;

void ConnectionBackgroundActivity::setConnecting(bool value) {
    connecting_ = value;
    if (!value) {
        operation_.reset();
        if (!isForeground_ && onSuspension_) onSuspension_();
        return;
    }
    if (isForeground_ && !operation_) beginToken();
}

void ConnectionBackgroundActivity::enterForeground() {
    isForeground_ = true;
    if (connecting_ && !operation_) beginToken();
}

void ConnectionBackgroundActivity::handleExpiration() {
    operation_.reset();
    if (!isForeground_ && onSuspension_) onSuspension_();
}

void ConnectionBackgroundActivity::beginToken() {
    std::weak_ptr<ConnectionBackgroundActivity*> weak = self_;
    operation_ = begin_([weak] {
        if (auto self = weak.lock()) (*self)->handleExpiration();
    });
}

}  // namespace kelvo
