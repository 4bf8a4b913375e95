#include "Packages/OpenVPNClientCore/Stop.h"

#include <algorithm>
#include <utility>

namespace openvpn {

void Stop::stop() {
    // Handlers run under the lock, so a Scope that ends meanwhile waits until its handler has
    // returned and never leaves it running against a dead owner. Handlers must not touch this
    // object.
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& entry : handlers_) entry.handler();
    handlers_.clear();
}

bool Stop::is_triggered() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

Stop::Scope::Scope(Stop* stop, std::function<void()> handler) : stop_(stop) {
    if (!stop_) return;
    {
        std::lock_guard lock(stop_->mutex_);
        if (!stop_->stopped_) {
            id_ = stop_->nextId_++;
            stop_->handlers_.push_back({id_, std::move(handler)});
            return;
        }
    }
    handler();
}

Stop::Scope::~Scope() {
    if (!stop_ || id_ == 0) return;
    std::lock_guard lock(stop_->mutex_);
    std::erase_if(stop_->handlers_, [this](const Entry& entry) { return entry.id == id_; });
}

}  // namespace openvpn
