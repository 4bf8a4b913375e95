#include "Platform/tunnel/service/PeerCredentials.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace kelvo::tunnel {

std::optional<PeerCredentials> peerCredentials(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

std::optional<gid_t> groupNamed(const std::string& name) {
    std::vector<char> buffer(16384);
    group entry{};
    group* result = nullptr;
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return std::nullopt;
    return result->gr_gid;
}

bool peerIsAdmitted(const PeerCredentials& peer, const std::optional<gid_t>& group) {
    if (peer.uid == 0) return true;
    if (!group) return false;
    // The uid decides, never the gid the peer happens to run with: a member may run processes
    // under any of its subordinate uids with its own gid, and each of those uids would count as
    // another user with limits of its own.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* user = nullptr;
    if (::getpwuid_r(peer.uid, &entry, buffer.data(), buffer.size(), &user) != 0 || !user) return false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    while (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size())) return false;
        groups.resize(static_cast<std::size_t>(count));
    }
    groups.resize(static_cast<std::size_t>(count));
    for (auto g : groups)
        if (g == *group) return true;
    return false;
}

}  // namespace kelvo::tunnel
