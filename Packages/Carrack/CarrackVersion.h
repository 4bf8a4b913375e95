// The package's version values.
#pragma once

#include <string_view>

namespace kelvo::carrack::CarrackVersion {

inline constexpr std::string_view wrapper = "0.1.0";
// The client core's release as CRKClient reports it.
inline constexpr std::string_view core = "3.11.8";

}  // namespace kelvo::carrack::CarrackVersion
