// The tunnel service's command line: where its socket, state and the shared container are, which
// group it admits, how it sets DNS. Every default can be overridden so tests run private
// instances.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/tunnel/linux/DnsConfigurator.h"

namespace kelvo {

struct ServiceOptions {
    std::filesystem::path socketPath = "/run/brindlevpn/tunnel.sock";
    std::filesystem::path stateDirectory = "/var/lib/brindlevpn";
    // The application-group container; none: the bundle's default.
    std::optional<std::filesystem::path> container;
    // The group admitted to the socket besides root; none: the bundle's KelvoAppGroup.
    std::optional<std::string> group;
    // None: chosen from what the machine offers.
    std::optional<tunnel::linuxnet::DnsBackend> dnsBackend;
    std::filesystem::path resolvConf = "/etc/resolv.conf";
    bool followSleep = true;
    bool help = false;
};

// The options, or the sentence that says what is wrong with the command line.
std::variant<ServiceOptions, std::string> parseServiceOptions(const std::vector<std::string>& arguments);

std::string serviceUsage(const std::string& program);

}  // namespace kelvo
