/*
 * Counts work in flight under one mutex; notify() work held while the count is above zero is
 * posted to its queues by the leave() that brings the count to zero.
 */
#include "Platform/tunnel/DispatchGroup.h"

namespace kelvo::tunnel {

void DispatchGroup::enter() {
    std::lock_guard lock(mutex_);
    ++count_;
}

void DispatchGroup::leave() {
    std::vector<std::pair<std::shared_ptr<SerialQueue>, SerialQueue::Work>> ready;
    {
        std::lock_guard lock(mutex_);
        if (count_ > 0) --count_;
        // Taken out under the lock and posted after it, so no queue is called while the mutex is
        // held.
        if (count_ == 0) ready.swap(waiting_);
    }
    for (auto& [queue, work] : ready) queue->async(std::move(work));
}

void DispatchGroup::notify(std::shared_ptr<SerialQueue> queue, SerialQueue::Work work) {
    {
        std::lock_guard lock(mutex_);
        if (count_ > 0) {
            waiting_.emplace_back(std::move(queue), std::move(work));
            return;
        }
    }
    queue->async(std::move(work));
}

}  // namespace kelvo::tunnel
