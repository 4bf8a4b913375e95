#include "Platform/tunnel/linux/SleepMonitor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "Platform/core/Log.h"

namespace kelvo::tunnel::linuxnet {

namespace {

const log::Logger sleepMonitorLog("org.brindlevpn.BrindleVPN.tunnel", "Sleep");

}  // namespace

struct LogindSleepMonitor::State {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    int stopFd = -1;
    std::mutex mutex;
    int inhibitor = -1;  // the delay lock's descriptor
    SleepHandler sleep;
    WakeHandler wake;

    ~State() {
        if (inhibitor >= 0) ::close(inhibitor);
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
        if (stopFd >= 0) ::close(stopFd);
    }

    void takeInhibitor() {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "sleep",
                                   "Brindle VPN", "Pausing the VPN tunnel", "delay");
        int fd = -1;
        if (r >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0)
            fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        else
            sleepMonitorLog.notice(std::string("No sleep delay lock: ") +
                                   (error.message ? error.message : std::strerror(-r)));
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        std::lock_guard lock(mutex);
        if (inhibitor >= 0) ::close(inhibitor);
        inhibitor = fd;
    }

    void releaseInhibitor() {
        std::lock_guard lock(mutex);
        if (inhibitor >= 0) ::close(inhibitor);
        inhibitor = -1;
    }

    static int onSignal(sd_bus_message* message, void* data, sd_bus_error*) {
        auto* self = static_cast<State*>(data);
        int sleeping = 0;
        if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
        if (sleeping) {
            sleepMonitorLog.notice("The machine prepares to sleep");
            self->sleep([self] { self->releaseInhibitor(); });
        } else {
            sleepMonitorLog.notice("The machine woke up");
            self->takeInhibitor();
            self->wake();
        }
        return 0;
    }
};

std::unique_ptr<LogindSleepMonitor> LogindSleepMonitor::start(SleepHandler sleep, WakeHandler wake) {
    auto state = std::make_shared<State>();
    state->sleep = std::move(sleep);
    state->wake = std::move(wake);
    if (sd_bus_open_system(&state->bus) < 0) {
        state->bus = nullptr;
        sleepMonitorLog.notice("No system bus: sleep and wake are not followed");
        return nullptr;
    }
    int r = sd_bus_match_signal(state->bus, &state->slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep", &State::onSignal, state.get());
    if (r < 0) {
        sleepMonitorLog.notice("logind cannot be followed: sleep and wake are not followed");
        return nullptr;
    }
    state->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state->takeInhibitor();
    return std::unique_ptr<LogindSleepMonitor>(new LogindSleepMonitor(std::move(state)));
}

LogindSleepMonitor::LogindSleepMonitor(std::shared_ptr<State> state) : state_(std::move(state)) {
    thread_ = std::thread([state = state_] {
        pthread_setname_np(pthread_self(), "logind");
        for (;;) {
            while (sd_bus_process(state->bus, nullptr) > 0) {
            }
            pollfd fds[2] = {{sd_bus_get_fd(state->bus), static_cast<short>(sd_bus_get_events(state->bus)), 0},
                             {state->stopFd, POLLIN, 0}};
            std::uint64_t timeout = 0;
            int wait = -1;
            if (sd_bus_get_timeout(state->bus, &timeout) >= 0 && timeout != UINT64_MAX) wait = 1000;
            if (::poll(fds, 2, wait) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
            if (fds[0].revents & (POLLHUP | POLLERR)) {
                sleepMonitorLog.error("The system bus went away: sleep and wake are no longer followed");
                return;
            }
        }
    });
}

LogindSleepMonitor::~LogindSleepMonitor() {
    std::uint64_t one = 1;
    if (::write(state_->stopFd, &one, sizeof one) < 0) {
    }
    if (thread_.joinable()) thread_.join();
}

}  // namespace kelvo::tunnel::linuxnet
