// A timer that runs its handler on a serial queue: once after a delay, or repeatedly. Deadlines
// follow the monotonic time of its TimerDriver, so tests move them with a manual clock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "Platform/tunnel/SerialQueue.h"
#include "Platform/tunnel/TimerDriver.h"

namespace kelvo::tunnel {

class TimerSource : public std::enable_shared_from_this<TimerSource> {
public:
    using Duration = TimerDriver::Duration;

    static std::shared_ptr<TimerSource> make(std::shared_ptr<SerialQueue> queue,
                                             TimerDriver& driver = TimerDriver::system());
    ~TimerSource();

    void setEventHandler(SerialQueue::Work handler);
    // First deadline `delay` from now, then every `interval` when given. The leeway is how late
    // the system may fire; this driver fires on time, so it is only kept as a hint.
    void schedule(Duration delay, std::optional<Duration> interval = std::nullopt, Duration leeway = Duration::zero());
    // Arms the scheduled deadline. Nothing fires before.
    void resume();
    // Stops the timer for good; a handler already queued does not run. Idempotent.
    void cancel();
    bool isCancelled() const;

private:
    TimerSource(std::shared_ptr<SerialQueue> queue, TimerDriver& driver);
    void armAt(Duration deadline);
    void fired(std::uint64_t generation, Duration deadline);

    std::shared_ptr<SerialQueue> queue_;
    TimerDriver& driver_;
    mutable std::mutex mutex_;
    std::shared_ptr<SerialQueue::Work> handler_;
    Duration delay_{};
    std::optional<Duration> interval_;
    Duration leeway_{};
    std::optional<TimerDriver::Token> token_;
    std::uint64_t generation_ = 0;
    bool resumed_ = false;
    bool cancelled_ = false;
};

}  // namespace kelvo::tunnel
