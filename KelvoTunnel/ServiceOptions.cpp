#include "KelvoTunnel/ServiceOptions.h"

namespace kelvo {

std::variant<ServiceOptions, std::string> parseServiceOptions(const std::vector<std::string>& arguments) {
    ServiceOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= arguments.size() || arguments[i + 1].empty()) return std::nullopt;
            return arguments[++i];
        };
        auto absolutePath = [&](const std::string& name) -> std::variant<std::filesystem::path, std::string> {
            auto text = value();
            if (!text) return name + " needs a value.";
            std::filesystem::path path(*text);
            if (!path.is_absolute()) return name + " needs an absolute path.";
            return path;
        };
        if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--socket" || argument == "--state-dir" || argument == "--container" ||
                   argument == "--resolv-conf") {
            auto path = absolutePath(argument);
            if (auto* error = std::get_if<std::string>(&path)) return *error;
            auto& p = std::get<std::filesystem::path>(path);
            if (argument == "--socket")
                options.socketPath = p;
            else if (argument == "--state-dir")
                options.stateDirectory = p;
            else if (argument == "--container")
                options.container = p;
            else
                options.resolvConf = p;
        } else if (argument == "--group") {
            auto text = value();
            if (!text) return "--group needs a value.";
            options.group = *text;
        } else if (argument == "--dns") {
            auto text = value();
            if (!text) return "--dns needs a value.";
            if (*text != "auto") {
                auto backend = tunnel::linuxnet::dnsBackendNamed(*text);
                if (!backend) return "--dns takes auto, resolved, resolvconf or file.";
                options.dnsBackend = backend;
            }
        } else if (argument == "--no-sleep-monitor") {
            options.followSleep = false;
        } else {
            return "Unknown option " + argument + ".";
        }
    }
    return options;
}

std::string serviceUsage(const std::string& program) {
    return "Usage: " + program +
           " [options]\n"
           "The Brindle VPN tunnel service. Runs as root (CAP_NET_ADMIN and /dev/net/tun).\n"
           "  --socket PATH        control socket (default /run/brindlevpn/tunnel.sock)\n"
           "  --state-dir PATH     state directory (default /var/lib/brindlevpn)\n"
           "  --container PATH     shared diagnostics container (default /var/lib/brindlevpn/group)\n"
           "  --group NAME         group admitted to the socket besides root (default brindlevpn)\n"
           "  --dns MODE           auto, resolved, resolvconf or file (default auto)\n"
           "  --resolv-conf PATH   the file the file mode replaces (default /etc/resolv.conf)\n"
           "  --no-sleep-monitor   do not follow logind's sleep and wake\n";
}

}  // namespace kelvo
