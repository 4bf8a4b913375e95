// Work the service does for one user at a time, off its serving queue: reading a user's
// diagnostics files takes milliseconds, and one member asking for them over and over must not
// hold up root or the other members. Each user has at most one item running; the others wait in
// that user's own line, and users take turns for the few worker threads, so what a user asks
// for costs that user's time. The workers run at a lower priority than the serving queue.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/tunnel/SerialQueue.h"

namespace kelvo::tunnel {

class PerUserWork {
public:
    // `results` is the queue that receives each item's result. `workers` threads (at least one).
    PerUserWork(std::shared_ptr<SerialQueue> results, std::size_t workers = 2);
    // Waits for the items under way; items not started are dropped.
    ~PerUserWork();

    PerUserWork(const PerUserWork&) = delete;
    PerUserWork& operator=(const PerUserWork&) = delete;

    // Runs `work` on a worker once the user's earlier items are done, then `done` with its result
    // on the results queue. `work` must not throw.
    void submit(uid_t user, std::function<std::string()> work, std::function<void(std::string)> done);

private:
    struct Item {
        std::function<std::string()> work;
        std::function<void(std::string)> done;
    };
    void serve();

    std::shared_ptr<SerialQueue> results_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::map<uid_t, std::deque<Item>> waiting_;  // per user, items not started yet
    std::deque<uid_t> turns_;                    // users with waiting items and none running
    std::set<uid_t> running_;                    // users with an item under way
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace kelvo::tunnel
