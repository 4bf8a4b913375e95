// Small text tests shared by the records' checks: splitting, fixed-form identifiers, trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::text {

// Splits at every separator, keeping empty parts: "1..2" gives "1", "", "2"; "" gives one empty part.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator);

// The standard UUID text form: 36 characters, hexadecimal digits of either case in groups of
// 8, 4, 4, 4 and 12 separated by hyphens.
bool isUUID(std::string_view text);

// Exactly `count` characters, each 0-9 or a-f.
bool isLowercaseHex(std::string_view text, std::size_t count);

// Exactly `count` characters, each 0-9.
bool isDecimalDigits(std::string_view text, std::size_t count);

// Removes white space and line breaks (Unicode space separators, tab, LF, VT, FF, CR, NEL, LS, PS)
// from both ends of UTF-8 text.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8Repaired(std::string_view bytes);

// The first `count` user-perceived characters (extended grapheme clusters) of UTF-8 text.
std::string prefixCharacters(std::string_view text, std::size_t count);

}  // namespace kelvo::text
