// Whether the machine's resolver goes through systemd-resolved: programs read resolv.conf, and
// only where it leads to resolved's stub (a link to resolved's stub file, or a file naming no
// server but the stub) do the servers set in resolved reach them. A link to resolved's list of
// the servers it knows does not: programs ask those servers directly.
#pragma once

#include <filesystem>
#include <string>

namespace kelvo::tunnel::linuxnet {

struct ResolverUse {
    bool throughResolved = false;
    // What resolv.conf is, for the log ("/etc/resolv.conf names 192.0.2.53").
    std::string description;
};

// Reads resolv.conf (and what its link leads to) as an untrusted file: never waiting, bounded.
ResolverUse inspectResolvConf(const std::filesystem::path& resolvConf);

}  // namespace kelvo::tunnel::linuxnet
