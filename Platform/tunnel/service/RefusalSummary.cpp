#include "Platform/tunnel/service/RefusalSummary.h"

#include <algorithm>

namespace kelvo::tunnel {

namespace {

std::string countsText(const std::array<std::size_t, 2>& counts) {
    std::string text;
    const auto add = [&](std::size_t count, const char* reason) {
        if (count == 0) return;
        if (!text.empty()) text += ", ";
        text += std::to_string(count) + " " + reason;
    };
    add(counts[static_cast<std::size_t>(RefusalReason::tooManyConnections)], "too many connections");
    add(counts[static_cast<std::size_t>(RefusalReason::notAMember)], "not a member");
    return text;
}

}  // namespace

void RefusalSummary::add(uid_t uid, RefusalReason reason) {
    const auto index = static_cast<std::size_t>(reason);
    ++count_;
    auto entry = std::find_if(named_.begin(), named_.end(), [uid](const auto& named) { return named.first == uid; });
    if (entry != named_.end()) {
        ++entry->second[index];
    } else if (named_.size() < namedUids) {
        Counts counts{};
        counts[index] = 1;
        named_.emplace_back(uid, counts);
    } else {
        ++others_[index];
    }
}

std::string RefusalSummary::take() {
    std::string text = "Refused " + std::to_string(count_) + " more " + (count_ == 1 ? "connection" : "connections") +
                       " since the last report (";
    for (std::size_t i = 0; i < named_.size(); ++i) {
        if (i > 0) text += "; ";
        text += "uid " + std::to_string(named_[i].first) + ": " + countsText(named_[i].second);
    }
    if (others_[0] + others_[1] > 0) text += "; other uids: " + countsText(others_);
    text += ")";
    *this = RefusalSummary();
    return text;
}

}  // namespace kelvo::tunnel
