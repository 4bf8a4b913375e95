// A liveness guard for coroutine member functions of objects that are not QObjects: the
// coroutine keeps a Guard and tests it after every co_await before it touches the object.
#pragma once

#include <memory>

namespace kelvo {

class Lifetime {
public:
    class Guard {
    public:
        explicit operator bool() const noexcept { return !alive_.expired(); }

    private:
        friend class Lifetime;
        explicit Guard(std::weak_ptr<const char> alive) : alive_(std::move(alive)) {}
        std::weak_ptr<const char> alive_;
    };

    Lifetime() : alive_(std::make_shared<const char>('\0')) {}
    // A copy is a new life: guards of the original do not follow it.
    Lifetime(const Lifetime&) : Lifetime() {}
    Lifetime& operator=(const Lifetime&) { return *this; }

    Guard guard() const { return Guard(alive_); }

private:
    std::shared_ptr<const char> alive_;
};

}  // namespace kelvo
