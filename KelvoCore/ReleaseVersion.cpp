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
        // Checked before each step, so a long part fails instead of wrapping round.
        constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
        std::int64_t value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            const int digit = c - '0';
            if (value > (max - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
        }
        version.components_.push_back(value);
    }
    return version;
}

ReleaseVersion::ReleaseVersion(std::string_view text) {
    auto parsed = parse(text);
    if (!parsed) throw KelvoError("Invalid release version.");
    components_ = std::move(parsed->components_);
}

}  // namespace kelvo
