#include "KelvoCore/ReleaseVersion.h"

#include <limits>

#include "KelvoCore/TextRules.h"
#include "Platform/core/Errors.h"

namespace kelvo {

std::optional<ReleaseVersion> ReleaseVersion::parse(std::string_view text) {
    const auto parts = text::splitKeepingEmpty(text, '.');
    if (parts.size() != 3) return std::nullopt;
    ReleaseVersion version;
    for (const auto part : parts) {
        if (part.empty()) return std::nullopt;
        if (part.size() > 1 && part.front() == '0') return std::nullopt;
        std::uint64_t value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        }
        version.components_.push_back(static_cast<std::int64_t>(value));
    }
    return version;
}

ReleaseVersion::ReleaseVersion(std::string_view text) {
    auto parsed = parse(text);
    if (!parsed) throw KelvoError("Invalid release version.");
    components_ = std::move(parsed->components_);
}

}  // namespace kelvo
