#include "Packages/OpenVPNClientCore/Stop.h"

#include <utility>

namespace openvpn {

void Stop::stop() {
    std::vector<Entry> handlers;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        handlers = std::move(handlers_);
        handlers_.clear();
    }
    // Outside the lock: a handler may touch the object (a Scope ending, say).
    for (auto& entry : handlers) entry.handler();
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
