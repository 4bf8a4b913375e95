// The machine's sleep and wake as logind announces them (PrepareForSleep on the system bus). A
// delay inhibitor lock gives the tunnel time to pause before the machine sleeps: it is released
// once the sleep handler calls its completion, and taken again after wake.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace kelvo::tunnel::linuxnet {

class LogindSleepMonitor {
public:
    using SleepHandler = std::function<void(std::function<void()> done)>;
    using WakeHandler = std::function<void()>;

    // None when there is no system bus or no logind (the service then runs without them).
    static std::unique_ptr<LogindSleepMonitor> start(SleepHandler sleep, WakeHandler wake);
    ~LogindSleepMonitor();

    struct State;

private:
    explicit LogindSleepMonitor(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace kelvo::tunnel::linuxnet
