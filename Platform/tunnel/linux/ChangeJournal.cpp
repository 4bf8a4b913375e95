/*
 * Keeps the journal's entries in memory and mirrors them to one state file. The constructor loads
 * the file once. Record, update and forget each copy the entries, rewrite the whole file through
 * persist from that copy, and only then commit the copy, all under one mutex. Replay works on a
 * snapshot and calls forget for each change its callback undid, so the file is rewritten after
 * every undo that succeeds.
 */
#include "Platform/tunnel/linux/ChangeJournal.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Platform/core/Json.h"
#include "Platform/core/Log.h"
#include "Platform/tunnel/service/StateFile.h"

namespace kelvo::tunnel::linuxnet {

namespace {

const log::Logger changeJournalLog("org.brindlevpn.BrindleVPN.tunnel", "Journal");

// A change that names the boot it was made in is void after a reboot.
bool boundToBoot(const json::Json& change) {
    // Only a non-empty string counts; a missing, empty or non-string "boot" keeps the file flushed
    // to disk.
    auto boot = change.find("boot");
    return boot != change.end() && boot->is_string() && !boot->get_ref<const std::string&>().empty();
}

}  // namespace

ChangeJournal::ChangeJournal(StateFilePlace file) : file_(std::move(file)) {
    try {
        auto text = readStateFile(file_);
        if (!text) return;
        auto root = json::parse(*text);
        json::ObjectReader reader(root);
        next_ = static_cast<std::uint64_t>(reader.integer("next", 1));
        const auto& list = reader.array("entries");
        for (std::size_t i = 0; i < json::arraySize(list); ++i) {
            json::ObjectReader entry(json::arrayElement(list, i), json::elementPath("entries", i));
            auto id = static_cast<std::uint64_t>(entry.integer("id", 1));
            const auto& change = entry.value("change");
            if (!change.is_object()) entry.fail("change", "not an object");
            entries_.emplace_back(id, json::write(change));
            // Ids stay above every stored one even when the file's "next" is lower: with "next" 3
            // and an entry 7, the next id is 8.
            if (id >= next_) next_ = id + 1;
        }
    } catch (const std::exception& error) {
        // Any read or parse failure lands here, and entries read before it are dropped too.
        changeJournalLog.fault(std::string("The change journal cannot be read and is set aside: ") + error.what());
        entries_.clear();
        setStateFileAside(file_, ".damaged");
    }
}

std::uint64_t ChangeJournal::record(const nlohmann::ordered_json& change) {
    std::lock_guard lock(mutex_);
    auto entries = entries_;
    auto id = next_;
    entries.emplace_back(id, json::write(change));
    // The file is written before the members change, so when persist throws, entries_ and next_
    // stay as they were.
    persist(entries, id + 1, entries.back().second);
    entries_ = std::move(entries);
    next_ = id + 1;
    return id;
}

void ChangeJournal::update(std::uint64_t id, const nlohmann::ordered_json& change) {
    std::lock_guard lock(mutex_);
    auto entries = entries_;
    auto updated = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.first == id; });
    // An unknown id is ignored, and nothing is written.
    if (updated == entries.end()) return;
    updated->second = json::write(change);
    persist(entries, next_, updated->second);
    entries_ = std::move(entries);
}

void ChangeJournal::forget(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto entries = entries_;
    auto forgotten = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.first == id; });
    if (forgotten == entries.end()) return;
    auto change = std::move(forgotten->second);
    entries.erase(forgotten);
    try {
        // The removed change still counts toward the flush mode, so forgetting the last entry
        // without a boot writes with power-loss safety.
        persist(entries, next_, change);
    } catch (const std::exception& error) {
        changeJournalLog.error(std::string("The change journal could not be updated: ") + error.what());
    }
    // The entry leaves memory even when the write failed; the file then keeps it until a later
    // write succeeds.
    entries_ = std::move(entries);
}

std::vector<ChangeJournal::Entry> ChangeJournal::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::size_t ChangeJournal::replay(const Undo& undo) {
    auto pending = entries();
    std::size_t left = 0;
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
        bool undone = false;
        try {
            // An undo that throws counts as not undone, and its entry stays for a later replay.
            undone = undo(json::parse(it->second));
        } catch (const std::exception& error) {
            changeJournalLog.error(std::string("Undoing a recorded change failed: ") + error.what());
        }
        if (undone)
            forget(it->first);
        else
            ++left;
    }
    return left;
}

void ChangeJournal::persist(const std::vector<Entry>& entries, std::uint64_t next, const std::string& changed) const {
    // Flushed unless both the change and everything else held lose their meaning with the boot:
    // a file lost in a power cut then loses nothing that a reboot has not undone anyway.
    bool bootOnly = boundToBoot(json::parse(changed));
    json::Json list = json::Json::array();
    for (const auto& [id, change] : entries) {
        json::Json entry = json::Json::object();
        entry["id"] = id;
        entry["change"] = json::parse(change);
        // One entry without a boot flushes the whole file: a resolvconf record beside two routes
        // is written with power-loss safety.
        bootOnly = bootOnly && boundToBoot(entry["change"]);
        list.push_back(std::move(entry));
    }
    json::Json root = json::Json::object();
    root["version"] = 1;
    root["next"] = next;
    root["entries"] = std::move(list);
    writeStateFile(file_, json::write(root) + "\n", 0600,
                   bootOnly ? StateFileSafety::crash : StateFileSafety::powerLoss);
}

std::string currentBootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    // Empty when the file cannot be read; only its first line is kept.
    return id;
}

}  // namespace kelvo::tunnel::linuxnet
