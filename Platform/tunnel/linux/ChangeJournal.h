// The service's record of every change it makes to the machine outside its TUN device (host and
// excluded routes, resolvconf records, a replaced /etc/resolv.conf). A change is written down
// before it is made where its entry keeps what undoes it (a replaced file's old content), else
// once it is made (a resolvconf record), and forgotten once it is undone or was not made at all;
// what a crash leaves in the journal is undone at the next start. One file in the state
// directory (0600), rewritten whole on every change.
// A change that names the boot it was made in (a route) vanishes with that boot; while the
// journal holds nothing else, its file is not flushed to disk: only a crashed process must find
// it, and the page cache outlives a process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/tunnel/service/StateFile.h"

namespace kelvo::tunnel::linuxnet {

class ChangeJournal {
public:
    using Entry = std::pair<std::uint64_t, std::string>;  // id and the change as compact JSON
    // Undoes one change; true when it is undone (or there was nothing left to undo), false to
    // keep it for the next attempt.
    using Undo = std::function<bool(const nlohmann::ordered_json& change)>;

    // Reads the file when it exists; a damaged file is set aside and the journal starts empty.
    // The service names it in its open state directory, so the path cannot be redirected.
    explicit ChangeJournal(StateFilePlace file);

    // Writes the change down before it is made. Throws std::system_error when the file cannot be
    // written; the change must then not be made.
    std::uint64_t record(const nlohmann::ordered_json& change);
    // The change now undoes another way (what it puts back was replaced meanwhile). Throws
    // std::system_error when the file cannot be written; the entry then stays as it was.
    void update(std::uint64_t id, const nlohmann::ordered_json& change);
    // The change was undone, or was never made. A failure to write is logged, not thrown.
    void forget(std::uint64_t id);
    std::vector<Entry> entries() const;

    // Undoes every change, newest first; returns how many are left.
    std::size_t replay(const Undo& undo);

private:
    // `changed` is the entry recorded or forgotten.
    void persist(const std::vector<Entry>& entries, std::uint64_t next, const std::string& changed) const;

    StateFilePlace file_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint64_t next_ = 1;
};

// This boot's identity (/proc/sys/kernel/random/boot_id): routes recorded in another boot are gone.
std::string currentBootId();

}  // namespace kelvo::tunnel::linuxnet
