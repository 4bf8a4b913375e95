// The tunnel configurations the service keeps for the application, in one file of the state
// directory (0600) that survives restarts. Each belongs to the user that first saved it, and the
// limits hold per user, so that no user can take another's room; limits of every user's together
// bound the file and the memory it takes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/tunnel/service/StateFile.h"
#include "Platform/tunnel/service/TunnelConfiguration.h"

namespace kelvo::tunnel {

// A save refused by one of the store's limits (configurationLimits).
class StoreLimitExceeded : public std::length_error {
public:
    // Per user, then of every user's together.
    enum class Limit { configurations, configurationBytes, storeBytes, machineConfigurations, machineBytes };
    explicit StoreLimitExceeded(Limit limit) : std::length_error(describe(limit)), limit_(limit) {}
    Limit limit() const { return limit_; }

private:
    static const char* describe(Limit limit);
    Limit limit_;
};

class ConfigurationStore {
public:
    // Reads the file when it exists; an unreadable or damaged file is set aside (renamed with
    // ".damaged") and the store starts empty, so one bad write never stops the service. Stored
    // configurations past their owner's limits or the machine's (written before there were
    // limits) are left out;
    // those of a file written before configurations had owners belong to root.
    // The service names it in its open state directory, so the path cannot be redirected.
    explicit ConfigurationStore(StateFilePlace file);

    // Every configuration, in the order they were first saved.
    std::vector<TunnelConfiguration> all() const;
    // The owner's configurations, in the order they were first saved.
    std::vector<TunnelConfiguration> ownedBy(uid_t owner) const;
    std::optional<TunnelConfiguration> find(const std::string& id) const;
    // The uid that saved the configuration first; none for an unknown id.
    std::optional<uid_t> ownerOf(const std::string& id) const;
    // Stores the configuration under its id, or under a fresh id when it has none, owned by
    // `owner` (a stored one keeps its owner); returns what was stored. Throws std::system_error
    // when the file cannot be written (nothing changes), std::out_of_range for an id the store
    // does not know, StoreLimitExceeded when the configuration, its owner's share of the store or
    // the whole store would pass the limits.
    TunnelConfiguration save(TunnelConfiguration configuration, uid_t owner);
    // False when there was no such configuration. Throws std::system_error like save.
    bool remove(const std::string& id);
    // Removes every configuration; returns how many there were. Throws std::system_error like save.
    std::size_t removeAll();

private:
    struct Entry {
        uid_t owner = 0;
        TunnelConfiguration configuration;
    };
    void persist(const std::vector<Entry>& entries) const;

    StateFilePlace file_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// A fresh random identifier in the UUID text form.
std::string makeConfigurationId();

}  // namespace kelvo::tunnel
