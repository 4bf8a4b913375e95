/*
 * Tracks packet ids by the highest seen and a 64-bit mask of the ids up to 63 below it; accept
 * runs check first, then shifts the mask for a new highest id or sets the bit of an older one.
 */
#include "Packages/OpenVPNClientCore/ReplayWindow.h"

namespace openvpn {

bool ReplayWindow::check(std::uint64_t id) const {
    if (!any_ || id > highest_) return true;
    auto behind = highest_ - id;
    if (behind >= kSize) return false;
    return !(seen_ & (std::uint64_t{1} << behind));
}

bool ReplayWindow::accept(std::uint64_t id) {
    if (!check(id)) return false;
    if (!any_) {
        any_ = true;
        highest_ = id;
        seen_ = 1;
    } else if (id > highest_) {
        auto ahead = id - highest_;
        // Highest 10 with bits 0 and 2 set (ids 10 and 8): accepting 12 shifts by 2 and sets bit
        // 0, so 12, 10 and 8 are marked.
        seen_ = ahead >= kSize ? 0 : seen_ << ahead;
        seen_ |= 1;
        highest_ = id;
    } else {
        seen_ |= std::uint64_t{1} << (highest_ - id);
    }
    return true;
}

}  // namespace openvpn
