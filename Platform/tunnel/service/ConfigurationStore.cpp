#include "Platform/tunnel/service/ConfigurationStore.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Platform/core/Crypto.h"
#include "Platform/core/Json.h"
#include "Platform/core/Log.h"
#include "Platform/tunnel/service/StateFile.h"

namespace kelvo::tunnel {

namespace {

const log::Logger configurationStoreLog("org.brindlevpn.BrindleVPN.tunnel", "Configuration");

// What the configuration takes in a loadAll reply.
std::size_t encodedSize(const TunnelConfiguration& configuration) {
    return configuration.toJson().dump().size();
}

// Throws StoreLimitExceeded unless the configurations fit every limit.
void checkLimits(const std::vector<TunnelConfiguration>& configurations) {
    using Limit = StoreLimitExceeded::Limit;
    if (configurations.size() > configurationLimits::configurations) throw StoreLimitExceeded(Limit::configurations);
    std::size_t total = 0;
    for (const auto& configuration : configurations) {
        const auto size = encodedSize(configuration);
        if (size > configurationLimits::configurationBytes) throw StoreLimitExceeded(Limit::configurationBytes);
        total += size;
    }
    if (total > configurationLimits::storeBytes) throw StoreLimitExceeded(Limit::storeBytes);
}

}  // namespace

const char* StoreLimitExceeded::describe(Limit limit) {
    switch (limit) {
        case Limit::configurations: return "too many configurations";
        case Limit::configurationBytes: return "configuration too large";
        case Limit::storeBytes: return "stored configurations too large";
    }
    return "store limit";
}

std::string makeConfigurationId() {
    auto bytes = crypto::randomBytes(16);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    auto hex = crypto::hex(bytes);
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

ConfigurationStore::ConfigurationStore(std::filesystem::path file) : file_(std::move(file)) {
    try {
        auto text = readStateFile(file_);
        if (!text) return;
        auto root = json::parse(*text);
        json::ObjectReader reader(root);
        const auto& list = reader.array("configurations");
        auto stored = json::readArray<TunnelConfiguration>(list, "configurations",
                                                           [](const json::Json& value, const std::string& path) {
                                                               return TunnelConfiguration::fromJson(value, path, true);
                                                           });
        // Kept in order while they fit, so whatever was saved first (the application's own) stays.
        std::size_t total = 0;
        for (auto& configuration : stored) {
            const auto size = encodedSize(configuration);
            if (configurations_.size() >= configurationLimits::configurations ||
                size > configurationLimits::configurationBytes || total + size > configurationLimits::storeBytes) {
                configurationStoreLog.error("A stored tunnel configuration of " + std::to_string(size) +
                                            " bytes passes the store's limits and is left out");
                continue;
            }
            total += size;
            configurations_.push_back(std::move(configuration));
        }
    } catch (const std::exception& error) {
        configurationStoreLog.error(std::string("The stored tunnel configurations cannot be read and are set aside: ") +
                                    error.what());
        configurations_.clear();
        auto damaged = file_;
        damaged += ".damaged";
        std::rename(file_.c_str(), damaged.c_str());
    }
}

std::vector<TunnelConfiguration> ConfigurationStore::all() const {
    std::lock_guard lock(mutex_);
    return configurations_;
}

std::optional<TunnelConfiguration> ConfigurationStore::find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& configuration : configurations_)
        if (configuration.id == id) return configuration;
    return std::nullopt;
}

TunnelConfiguration ConfigurationStore::save(TunnelConfiguration configuration) {
    std::lock_guard lock(mutex_);
    auto next = configurations_;
    if (configuration.id.empty()) {
        configuration.id = makeConfigurationId();
        next.push_back(configuration);
    } else {
        bool found = false;
        for (auto& stored : next) {
            if (stored.id == configuration.id) {
                stored = configuration;
                found = true;
            }
        }
        if (!found) throw std::out_of_range("no such configuration");
    }
    checkLimits(next);
    persist(next);
    configurations_ = std::move(next);
    return configuration;
}

bool ConfigurationStore::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto next = configurations_;
    auto removed = std::erase_if(next, [&](const TunnelConfiguration& c) { return c.id == id; });
    if (removed == 0) return false;
    persist(next);
    configurations_ = std::move(next);
    return true;
}

std::size_t ConfigurationStore::removeAll() {
    std::lock_guard lock(mutex_);
    const auto count = configurations_.size();
    persist({});
    configurations_.clear();
    return count;
}

void ConfigurationStore::persist(const std::vector<TunnelConfiguration>& configurations) const {
    json::Json list = json::Json::array();
    for (const auto& configuration : configurations) list.push_back(configuration.toJson());
    json::Json root = json::Json::object();
    root["version"] = 1;
    root["configurations"] = std::move(list);
    writeStateFile(file_, json::write(root) + "\n", 0600);
}

}  // namespace kelvo::tunnel
