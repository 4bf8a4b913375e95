// Who is at the other end of a Unix socket (SO_PEERCRED), and whether the service admits them:
// root, or a member of the service's group.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kelvo::tunnel {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// None when the socket has no peer credentials.
std::optional<PeerCredentials> peerCredentials(int socket);

// True for root, and for a peer whose uid has a user entry whose groups (its primary group
// included) hold the group. A uid without a user entry is refused whatever its gid. A group that
// does not exist admits root alone.
bool peerIsAdmitted(const PeerCredentials& peer, const std::optional<gid_t>& group);

// The group's id, or none when there is no such group.
std::optional<gid_t> groupNamed(const std::string& name);

}  // namespace kelvo::tunnel
