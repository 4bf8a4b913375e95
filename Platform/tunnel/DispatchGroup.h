// Counts work in flight; notify() runs work on a queue once the count is back to zero.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Platform/tunnel/SerialQueue.h"

namespace kelvo::tunnel {

class DispatchGroup {
public:
    void enter();
    // Leaving more often than entering is a programming error; the count stays at zero.
    void leave();
    // Runs `work` on `queue` when nothing is in flight: at once (posted) if the count is zero now.
    void notify(std::shared_ptr<SerialQueue> queue, SerialQueue::Work work);

private:
    std::mutex mutex_;
    long count_ = 0;
    std::vector<std::pair<std::shared_ptr<SerialQueue>, SerialQueue::Work>> waiting_;
};

}  // namespace kelvo::tunnel
