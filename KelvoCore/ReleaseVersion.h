// A backend release number: exactly three dot-separated decimal parts without leading zeros.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kelvo {

class ReleaseVersion {
public:
    // Throws KelvoError "Invalid release version." unless the text is three parts of plain ASCII
    // digits, none empty, none with a leading zero (a lone "0" is fine), each at most 2^63 - 1.
    explicit ReleaseVersion(std::string_view text);
    // The same check without throwing.
    static std::optional<ReleaseVersion> parse(std::string_view text);

    const std::vector<std::int64_t>& components() const { return components_; }

    // Part by part from the first; the first difference decides.
    friend std::strong_ordering operator<=>(const ReleaseVersion&, const ReleaseVersion&) = default;
    friend bool operator==(const ReleaseVersion&, const ReleaseVersion&) = default;

private:
    ReleaseVersion() = default;
    std::vector<std::int64_t> components_;
};

}  // namespace kelvo
