#include "KelvoTunnel/OpenFileLimit.h"

#include <sys/resource.h>

#include <algorithm>

namespace kelvo {

std::size_t raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(1) << 20
                                           : static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t nonRootConnectionsFor(std::size_t openFileLimit) {
    return std::min<std::size_t>(256, openFileLimit / 4);
}

}  // namespace kelvo
