// What the service needs of the machine before it starts: CAP_NET_ADMIN and /dev/net/tun.
#pragma once

#include <optional>
#include <string>

namespace kelvo::tunnel::linuxnet {

// None when everything is there; otherwise the sentence that says what is missing.
std::optional<std::string> missingPrivileges();

}  // namespace kelvo::tunnel::linuxnet
