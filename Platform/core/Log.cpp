#include "Platform/core/Log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace kelvo::log {
namespace {

class StderrSink final : public Sink {
public:
    void write(const Record& r) override {
        std::lock_guard lock(mutex_);
        std::fprintf(stderr, "%.*s [%.*s] %.*s: %.*s\n", static_cast<int>(r.subsystem.size()), r.subsystem.data(),
                     static_cast<int>(r.category.size()), r.category.data(),
                     static_cast<int>(levelName(r.level).size()), levelName(r.level).data(),
                     static_cast<int>(r.message.size()), r.message.data());
    }

private:
    std::mutex mutex_;
};

std::mutex sinkMutex;
std::shared_ptr<Sink>& sinkSlot() {
    static std::shared_ptr<Sink> slot = std::make_shared<StderrSink>();
    return slot;
}
std::atomic<Level> minimum{Level::Info};

}  // namespace

void setSink(std::shared_ptr<Sink> s) {
    std::lock_guard lock(sinkMutex);
    sinkSlot() = s ? std::move(s) : std::make_shared<StderrSink>();
}

std::shared_ptr<Sink> sink() {
    std::lock_guard lock(sinkMutex);
    return sinkSlot();
}

void setMinimumLevel(Level level) {
    minimum = level;
}

std::string_view levelName(Level level) {
    switch (level) {
        case Level::Debug: return "debug";
        case Level::Info: return "info";
        case Level::Notice: return "notice";
        case Level::Error: return "error";
        case Level::Fault: return "fault";
    }
    return "info";
}

void Logger::log(Level level, std::string_view message) const {
    if (level < minimum.load()) return;
    sink()->write(Record{subsystem_, category_, level, message});
}

}  // namespace kelvo::log
