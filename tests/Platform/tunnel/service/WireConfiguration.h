// The configuration the application saves through the service's socket, as JSON on the wire: a
// tunnel of this project's provider for one server, with the provider configuration given.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kelvo::tunnel::testing {

inline nlohmann::ordered_json wireConfiguration(const std::string& serverAddress,
                                                nlohmann::ordered_json providerConfiguration,
                                                const std::string& description = "Brindle VPN · Oregon") {
    return {{"localizedDescription", description},
            {"isEnabled", true},
            {"isOnDemandEnabled", false},
            {"protocolConfiguration",
             {{"providerBundleIdentifier", "org.brindlevpn.BrindleVPN.tunnel"},
              {"serverAddress", serverAddress},
              {"disconnectOnSleep", false},
              {"includeAllNetworks", false},
              {"enforceRoutes", false},
              {"excludeLocalNetworks", false},
              {"providerConfiguration", std::move(providerConfiguration)}}}};
}

}  // namespace kelvo::tunnel::testing
