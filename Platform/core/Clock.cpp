#include "Platform/core/Clock.h"

#include <ctime>

namespace kelvo {
namespace {
Clock::Duration read(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
}  // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

double SystemClock::now() const {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Clock::Duration SystemClock::monotonic() const {
    return read(CLOCK_MONOTONIC);
}
Clock::Duration SystemClock::continuous() const {
    return read(CLOCK_BOOTTIME);
}

}  // namespace kelvo
