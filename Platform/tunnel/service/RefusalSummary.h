// The connections the socket refused since its last report, by uid and reason, in bounded space:
// a member reconnecting in a loop counts against its own uid and cannot hide another uid's
// refusals, and however many uids are refused (a user's subordinate ones, say), the first few are
// named and the rest counted together, so the report's line stays short.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::tunnel {

enum class RefusalReason { tooManyConnections, notAMember };

class RefusalSummary {
public:
    // How many uids the report names; the others are counted together.
    static constexpr std::size_t namedUids = 8;

    void add(uid_t uid, RefusalReason reason);
    // Refusals counted since the last take.
    std::size_t count() const { return count_; }
    // "Refused N more connections since the last report (uid U: A too many connections, B not a
    // member; …; other uids: …)", and starts counting anew. Only when count() is not 0.
    std::string take();

private:
    using Counts = std::array<std::size_t, 2>;
    std::vector<std::pair<uid_t, Counts>> named_;
    Counts others_{};
    std::size_t count_ = 0;
};

}  // namespace kelvo::tunnel
