#include "Platform/tunnel/linux/ResolverUse.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sstream>
#include <vector>

#include "Platform/tunnel/linux/LinkedFile.h"
#include "Platform/tunnel/linux/UntrustedFile.h"

namespace kelvo::tunnel::linuxnet {

namespace {

// systemd-resolved's files that name its stub resolver alone: the one it keeps up to date, and
// the static one it installs.
bool isResolvedsStubFile(const std::filesystem::path& path) {
    return path == "/run/systemd/resolve/stub-resolv.conf" || path == "/usr/lib/systemd/resolv.conf";
}

// systemd-resolved's list of the servers it knows (global and per link, in an order that changes
// as it starts again): programs reading it ask those servers themselves, and the routing domains
// set in resolved mean nothing to them.
bool isResolvedsUpstreamList(const std::filesystem::path& path) {
    return path == "/run/systemd/resolve/resolv.conf";
}

// systemd-resolved's stub resolver, and its stub without the local names.
bool isResolvedStub(const std::string& address) {
    return address == "127.0.0.53" || address == "127.0.0.54";
}

std::vector<std::string> nameServersIn(const std::string& text) {
    std::vector<std::string> servers;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string keyword, address;
        if (words >> keyword >> address && keyword == "nameserver") servers.push_back(address);
    }
    return servers;
}

}  // namespace

ResolverUse inspectResolvConf(const std::filesystem::path& resolvConf) {
    struct stat info {};
    if (::lstat(resolvConf.c_str(), &info) != 0)
        return {false, resolvConf.string() + (errno == ENOENT ? " does not exist" : " cannot be read")};
    std::string described = resolvConf.string();
    std::optional<std::string> text;
    try {
        if (S_ISLNK(info.st_mode)) {
            auto linked = LinkedFile::open(resolvConf);
            if (!linked) return {false, resolvConf.string() + " cannot be read"};
            const std::filesystem::path target(linked->target());
            const auto leadsTo = (target.is_absolute() ? target : resolvConf.parent_path() / target).lexically_normal();
            if (isResolvedsStubFile(leadsTo))
                return {true, resolvConf.string() + " is a link to systemd-resolved's " + leadsTo.string()};
            described += " (a link to " + linked->target() + ")";
            if (isResolvedsUpstreamList(leadsTo))
                return {false, described + " leads to systemd-resolved's list of the servers it knows, " +
                                   leadsTo.string() + ", which programs ask directly, not through systemd-resolved"};
            text = linked->read();
            if (!text) return {false, described + " leads to no file"};
        } else {
            text = readUntrustedFile(resolvConf);
            if (!text) return {false, resolvConf.string() + " does not exist"};
        }
    } catch (const std::exception& error) {
        return {false, described + " cannot be read: " + error.what()};
    }
    const auto servers = nameServersIn(*text);
    std::string list;
    for (const auto& server : servers) list += (list.empty() ? "" : ", ") + server;
    if (servers.empty()) return {false, described + " names no name server"};
    if (std::all_of(servers.begin(), servers.end(), isResolvedStub))
        return {true, described + " names only systemd-resolved's stub resolver (" + list + ")"};
    return {false, described + " names " + list};
}

}  // namespace kelvo::tunnel::linuxnet
