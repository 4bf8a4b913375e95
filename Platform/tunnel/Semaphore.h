// A counting semaphore whose waits can time out on the TimerDriver's clock.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "Platform/tunnel/TimerDriver.h"

namespace kelvo::tunnel {

class Semaphore {
public:
    explicit Semaphore(long value = 0, TimerDriver& driver = TimerDriver::system());

    void signal();
    void wait();
    // Waits until signalled or until `timeout` of the driver's monotonic time has passed;
    // false on time-out.
    bool wait(TimerDriver::Duration timeout);

private:
    struct Inner {
        std::mutex mutex;
        std::condition_variable changed;
        long value = 0;
    };
    std::shared_ptr<Inner> inner_;
    TimerDriver& driver_;
};

}  // namespace kelvo::tunnel
