// Sliding replay window over 64-bit packet ids: accepts each id once, and ids up to `size - 1`
// behind the highest seen.
#pragma once

#include <cstdint>

namespace openvpn {

class ReplayWindow {
public:
    static constexpr unsigned kSize = 64;

    // True and records the id when it is new and inside the window.
    bool accept(std::uint64_t id);
    // True when accept would succeed (nothing is recorded).
    bool check(std::uint64_t id) const;

private:
    std::uint64_t highest_ = 0;
    std::uint64_t seen_ = 0;  // bit i: highest_ - i was seen
    bool any_ = false;
};

}  // namespace openvpn
