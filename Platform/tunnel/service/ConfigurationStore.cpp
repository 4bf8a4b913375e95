/*
 * Keeps tunnel configurations with their owners' uids in memory and in one JSON state file. The
 * constructor loads the file and admits entries only while they fit the per-owner and machine
 * limits. Each change builds a copy of the entries, checks the limits on it, writes it with
 * persist and only then replaces entries_, so a save, remove or removeAll that throws leaves both
 * the memory and the file as they were. Every byte limit is measured on each configuration's
 * compact JSON, and every public method locks mutex_ and returns copies.
 */
#include "Platform/tunnel/service/ConfigurationStore.h"

#include <algorithm>
#include <cstdio>
#include <map>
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
    // The size counted against every byte limit is the length of the configuration's JSON text as
    // dump writes it.
    return configuration.toJson().dump().size();
}

// Throws StoreLimitExceeded unless one owner's configurations fit every limit.
void checkLimits(const std::vector<const TunnelConfiguration*>& configurations) {
    using Limit = StoreLimitExceeded::Limit;
    // The count is checked first, then each configuration alone, then their sum, so the first
    // limit broken is the one reported.
    if (configurations.size() > configurationLimits::configurations) throw StoreLimitExceeded(Limit::configurations);
    std::size_t total = 0;
    for (const auto* configuration : configurations) {
        const auto size = encodedSize(*configuration);
        if (size > configurationLimits::configurationBytes) throw StoreLimitExceeded(Limit::configurationBytes);
        total += size;
    }
    if (total > configurationLimits::storeBytes) throw StoreLimitExceeded(Limit::storeBytes);
}

// Throws StoreLimitExceeded unless every user's configurations together fit the machine's limits.
void checkMachineLimits(std::size_t count, std::size_t bytes) {
    using Limit = StoreLimitExceeded::Limit;
    if (count > configurationLimits::machineConfigurations) throw StoreLimitExceeded(Limit::machineConfigurations);
    if (bytes > configurationLimits::machineBytes) throw StoreLimitExceeded(Limit::machineBytes);
}

}  // namespace

// The return after the switch covers a value outside the enumeration.
const char* StoreLimitExceeded::describe(Limit limit) {
    switch (limit) {
        case Limit::configurations: return "too many configurations";
        case Limit::configurationBytes: return "configuration too large";
        case Limit::storeBytes: return "stored configurations too large";
        case Limit::machineConfigurations: return "too many configurations on the machine";
        case Limit::machineBytes: return "stored configurations of the machine too large";
    }
    return "store limit";
}

// Sixteen random bytes get the version nibble 4 and the variant bits 10, as a random UUID has; the
// 32 upper-case hex digits are cut 8-4-4-4-12, giving 36 characters.
std::string makeConfigurationId() {
    auto bytes = crypto::randomBytes(16);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    auto hex = crypto::hex(bytes);
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

ConfigurationStore::ConfigurationStore(StateFilePlace file) : file_(std::move(file)) {
    try {
        auto text = readStateFile(file_);
        // With no file yet, the store starts empty.
        if (!text) return;
        auto root = json::parse(*text);
        json::ObjectReader reader(root);
        const auto& list = reader.array("configurations");
        auto stored = json::readArray<TunnelConfiguration>(list, "configurations",
                                                           [](const json::Json& value, const std::string& path) {
                                                               return TunnelConfiguration::fromJson(value, path, true);
                                                           });
        // Each configuration's owner, in the same order; a file of a build before owners has none
        // and its configurations are root's.
        std::vector<uid_t> owners(stored.size(), 0);
        if (const auto* ownerList = reader.optionalArray("owners")) {
            // An owner list whose length differs from the configurations fails the whole read, and
            // the file is set aside below.
            if (json::arraySize(*ownerList) != stored.size()) reader.fail("owners", "not one for each configuration");
            for (std::size_t i = 0; i < owners.size(); ++i) {
                const auto& owner = json::arrayElement(*ownerList, i);
                // An owner must be an unsigned number below 0xffffffff; a negative, fractional or
                // larger value fails the read.
                if (!owner.is_number_unsigned() || owner.get<std::uint64_t>() >= std::uint64_t{0xffffffff})
                    reader.fail("owners", "not a user id");
                owners[i] = static_cast<uid_t>(owner.get<std::uint64_t>());
            }
        }
        // Kept in order while they fit their owner's share, so whatever was saved first (the
        // application's own) stays.
        std::map<uid_t, std::pair<std::size_t, std::size_t>> used;  // count and bytes
        std::size_t machineBytes = 0;
        // Each stored configuration is admitted only if its owner's count, its own size, its
        // owner's total and the machine's count and bytes all stay within bounds; entries_.size()
        // is the machine's count so far. A skipped one adds nothing, so a later, smaller one can
        // still fit.
        for (std::size_t i = 0; i < stored.size(); ++i) {
            const auto size = encodedSize(stored[i]);
            auto& [count, total] = used[owners[i]];
            if (count >= configurationLimits::configurations || size > configurationLimits::configurationBytes ||
                total + size > configurationLimits::storeBytes ||
                entries_.size() >= configurationLimits::machineConfigurations ||
                machineBytes + size > configurationLimits::machineBytes) {
                configurationStoreLog.error("A stored tunnel configuration of " + std::to_string(size) +
                                            " bytes passes the store's limits and is left out");
                continue;
            }
            ++count;
            total += size;
            machineBytes += size;
            entries_.push_back({owners[i], std::move(stored[i])});
        }
    } catch (const std::exception& error) {
        configurationStoreLog.error(std::string("The stored tunnel configurations cannot be read and are set aside: ") +
                                    error.what());
        // entries_ may already hold admitted configurations when a later step throws; they are
        // cleared so the store starts empty.
        entries_.clear();
        setStateFileAside(file_, ".damaged");
    }
}

std::vector<TunnelConfiguration> ConfigurationStore::all() const {
    std::lock_guard lock(mutex_);
    std::vector<TunnelConfiguration> out;
    for (const auto& entry : entries_) out.push_back(entry.configuration);
    return out;
}

std::vector<TunnelConfiguration> ConfigurationStore::ownedBy(uid_t owner) const {
    std::lock_guard lock(mutex_);
    std::vector<TunnelConfiguration> out;
    for (const auto& entry : entries_)
        if (entry.owner == owner) out.push_back(entry.configuration);
    return out;
}

std::optional<TunnelConfiguration> ConfigurationStore::find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_)
        if (entry.configuration.id == id) return entry.configuration;
    return std::nullopt;
}

std::optional<uid_t> ConfigurationStore::ownerOf(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_)
        if (entry.configuration.id == id) return entry.owner;
    return std::nullopt;
}

TunnelConfiguration ConfigurationStore::save(TunnelConfiguration configuration, uid_t owner) {
    std::lock_guard lock(mutex_);
    // Changes go to a copy; entries_ is replaced only once the limits hold and the file is
    // written.
    auto next = entries_;
    if (configuration.id.empty()) {
        // A configuration without an id is new and goes to the end under the caller's owner.
        configuration.id = makeConfigurationId();
        next.push_back({owner, configuration});
    } else {
        auto stored = std::find_if(next.begin(), next.end(),
                                   [&](const Entry& entry) { return entry.configuration.id == configuration.id; });
        if (stored == next.end()) throw std::out_of_range("no such configuration");
        stored->configuration = configuration;
        // An existing one keeps its stored owner, so the limits below are checked on that owner's
        // share, not the caller's.
        owner = stored->owner;
    }
    std::vector<const TunnelConfiguration*> share;
    std::size_t machineBytes = 0;
    // The totals are taken over next, so a replaced configuration counts with its new size, and
    // the machine totals include every user's.
    for (const auto& entry : next) {
        if (entry.owner == owner) share.push_back(&entry.configuration);
        machineBytes += encodedSize(entry.configuration);
    }
    checkLimits(share);
    checkMachineLimits(next.size(), machineBytes);
    persist(next);
    entries_ = std::move(next);
    // A new configuration is returned with the id it was given.
    return configuration;
}

bool ConfigurationStore::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto next = entries_;
    // Every entry with this id is removed.
    auto removed = std::erase_if(next, [&](const Entry& entry) { return entry.configuration.id == id; });
    if (removed == 0) return false;
    persist(next);
    entries_ = std::move(next);
    return true;
}

std::size_t ConfigurationStore::removeAll() {
    std::lock_guard lock(mutex_);
    const auto count = entries_.size();
    // The empty file is written before entries_ is cleared, so a failed write leaves all
    // configurations in place.
    persist({});
    entries_.clear();
    return count;
}

void ConfigurationStore::persist(const std::vector<Entry>& entries) const {
    // The owners stand in a list of their own beside the configurations, so that the
    // configurations read as they always did.
    json::Json list = json::Json::array();
    json::Json owners = json::Json::array();
    for (const auto& entry : entries) {
        list.push_back(entry.configuration.toJson());
        // The owner at index i belongs to the configuration at index i, the pairing the
        // constructor checks when it reads the file.
        owners.push_back(static_cast<std::uint64_t>(entry.owner));
    }
    json::Json root = json::Json::object();
    root["version"] = 1;
    root["configurations"] = std::move(list);
    root["owners"] = std::move(owners);
    // A failure here throws before the caller replaces entries_.
    writeStateFile(file_, json::write(root) + "\n", 0600);
}

}  // namespace kelvo::tunnel
