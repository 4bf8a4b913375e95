// The tunnel configuration the application keeps with the service: one entry per tunnel-provider
// manager, with its provider protocol. The service stores it across restarts and hands the
// protocol to the provider it starts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace kelvo::tunnel {

// One value of the provider configuration: a text, an integer, another number or a boolean.
using ProviderValue = std::variant<std::string, std::int64_t, double, bool>;
using ProviderConfiguration = std::map<std::string, ProviderValue>;

struct TunnelProviderProtocol {
    std::string providerBundleIdentifier;
    std::string serverAddress;
    bool disconnectOnSleep = false;
    bool includeAllNetworks = false;
    bool enforceRoutes = false;
    bool excludeLocalNetworks = false;
    // What the application hands the provider.
    std::optional<ProviderConfiguration> providerConfiguration;

    bool operator==(const TunnelProviderProtocol&) const = default;
};

struct TunnelConfiguration {
    std::string id;  // given by the service at the first save
    std::string localizedDescription;
    bool isEnabled = false;
    bool isOnDemandEnabled = false;
    std::optional<TunnelProviderProtocol> protocolConfiguration;

    bool operator==(const TunnelConfiguration&) const = default;

    nlohmann::ordered_json toJson() const;
    // Strict: unknown keys, wrong types and values past the limits below throw json::JsonError.
    // With requireId false an absent or empty id is accepted (a configuration not saved yet).
    static TunnelConfiguration fromJson(const nlohmann::ordered_json& value, const std::string& path, bool requireId);
};

namespace configurationLimits {
inline constexpr std::size_t text = 1024;           // bytes of any text field
inline constexpr std::size_t providerKeys = 64;     // entries of the provider configuration
inline constexpr std::size_t providerValue = 4096;  // bytes of one provider configuration text
inline constexpr std::size_t configurations = 32;   // configurations the service keeps
// Bytes of one configuration as the service writes it (its JSON in a loadAll reply), and of all
// of them together: a loadAll reply always fits the output a connection may leave unread.
inline constexpr std::size_t configurationBytes = 64 * 1024;
inline constexpr std::size_t storeBytes = 1024 * 1024;
// Of every user's together: what the store file, and the service's memory for it, hold at most
// however many users the service's group holds.
inline constexpr std::size_t machineConfigurations = 256;
inline constexpr std::size_t machineBytes = 4 * 1024 * 1024;
}  // namespace configurationLimits

}  // namespace kelvo::tunnel
