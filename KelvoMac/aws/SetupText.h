// Small text helpers the setup flows share: the hashed form of a secret, JSON text to embed in
// scripts and payloads, and fresh random secrets.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace kelvo {

// Lowercase hexadecimal SHA-256 of the text's UTF-8 bytes (64 digits): the form in which the
// setup service receives a secret made on this device.
std::string hashText(std::string_view text);

// Compact JSON text with sorted keys and "/" left unescaped; a lone string, number or boolean is
// written as such. Throws json::JsonError for a value that cannot be written (a non-finite number).
// Request bodies differ: they escape "/".
std::string jsonText(const nlohmann::ordered_json& value);

// 32 bytes from the system's secure random source in base64url without padding (43 characters).
std::string randomToken();

}  // namespace kelvo
