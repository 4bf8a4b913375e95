#include "Platform/tunnel/linux/ChangeJournal.h"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Platform/core/Json.h"
#include "Platform/core/Log.h"
#include "Platform/tunnel/service/StateFile.h"

namespace kelvo::tunnel::linuxnet {

namespace {

const log::Logger logger("org.brindlevpn.BrindleVPN.tunnel", "Journal");

}  // namespace

ChangeJournal::ChangeJournal(std::filesystem::path file) : file_(std::move(file)) {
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
            if (id >= next_) next_ = id + 1;
        }
    } catch (const std::exception& error) {
        logger.fault(std::string("The change journal cannot be read and is set aside: ") + error.what());
        entries_.clear();
        auto damaged = file_;
        damaged += ".damaged";
        std::rename(file_.c_str(), damaged.c_str());
    }
}

std::uint64_t ChangeJournal::record(const nlohmann::ordered_json& change) {
    std::lock_guard lock(mutex_);
    auto entries = entries_;
    auto id = next_;
    entries.emplace_back(id, json::write(change));
    persist(entries, id + 1);
    entries_ = std::move(entries);
    next_ = id + 1;
    return id;
}

void ChangeJournal::forget(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto entries = entries_;
    if (std::erase_if(entries, [&](const Entry& e) { return e.first == id; }) == 0) return;
    try {
        persist(entries, next_);
    } catch (const std::exception& error) {
        logger.error(std::string("The change journal could not be updated: ") + error.what());
    }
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
            undone = undo(json::parse(it->second));
        } catch (const std::exception& error) {
            logger.error(std::string("Undoing a recorded change failed: ") + error.what());
        }
        if (undone)
            forget(it->first);
        else
            ++left;
    }
    return left;
}

void ChangeJournal::persist(const std::vector<Entry>& entries, std::uint64_t next) const {
    json::Json list = json::Json::array();
    for (const auto& [id, change] : entries) {
        json::Json entry = json::Json::object();
        entry["id"] = id;
        entry["change"] = json::parse(change);
        list.push_back(std::move(entry));
    }
    json::Json root = json::Json::object();
    root["version"] = 1;
    root["next"] = next;
    root["entries"] = std::move(list);
    writeStateFile(file_, json::write(root) + "\n", 0600);
}

std::string currentBootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

}  // namespace kelvo::tunnel::linuxnet
