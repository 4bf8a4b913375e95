#include "Platform/tunnel/service/PerUserWork.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kelvo::tunnel {

PerUserWork::PerUserWork(std::shared_ptr<SerialQueue> results, std::size_t workers) : results_(std::move(results)) {
    if (workers == 0) workers = 1;
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { serve(); });
}

PerUserWork::~PerUserWork() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& worker : workers_) worker.join();
}

void PerUserWork::submit(uid_t user, std::function<std::string()> work, std::function<void(std::string)> done) {
    {
        std::lock_guard lock(mutex_);
        auto& line = waiting_[user];
        line.push_back(Item{std::move(work), std::move(done)});
        // A user whose item runs gets its next turn when that item is done.
        if (line.size() > 1 || running_.count(user)) return;
        turns_.push_back(user);
    }
    ready_.notify_one();
}

void PerUserWork::serve() {
    ::pthread_setname_np(::pthread_self(), "vpn.per-user");
    // Below the serving queue: the replies to everybody come first, the files of one user after.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    std::unique_lock lock(mutex_);
    for (;;) {
        ready_.wait(lock, [this] { return stopping_ || !turns_.empty(); });
        if (stopping_) return;
        const uid_t user = turns_.front();
        turns_.pop_front();
        auto& line = waiting_[user];
        Item item = std::move(line.front());
        line.pop_front();
        running_.insert(user);
        lock.unlock();
        auto result = item.work();
        results_->async(
            [done = std::move(item.done), result = std::move(result)]() mutable { done(std::move(result)); });
        lock.lock();
        running_.erase(user);
        auto waiting = waiting_.find(user);
        if (waiting->second.empty())
            waiting_.erase(waiting);
        else
            turns_.push_back(user);  // behind the users waiting already
        ready_.notify_one();
    }
}

}  // namespace kelvo::tunnel
