// The stop object of a client session: any thread may trigger it, once or many times; the
// session that watches it ends its blocking connect soon after.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace openvpn {

class Stop {
public:
    Stop() = default;
    Stop(const Stop&) = delete;
    Stop& operator=(const Stop&) = delete;

    // Marks the object stopped and runs every registered handler once, on the calling thread.
    // Safe from any thread; later calls do nothing.
    void stop();
    bool is_triggered() const;

    // Registers a handler for as long as the scope lives. A handler registered on an object that
    // is already stopped runs at once, inside the constructor. Handlers run under the object's
    // lock: they must be short (post work elsewhere) and must not touch this object.
    class Scope {
    public:
        Scope(Stop* stop, std::function<void()> handler);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Stop* stop_;
        std::uint64_t id_ = 0;
    };

private:
    struct Entry {
        std::uint64_t id;
        std::function<void()> handler;
    };

    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::uint64_t nextId_ = 1;
    std::vector<Entry> handlers_;
};

}  // namespace openvpn
