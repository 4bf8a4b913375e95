// The exact texts a device signs or hashes, and the two encodings used around them. Each layout is
// UTF-8 lines joined by one line feed, with no line feed after the last line; arguments go in
// unchanged.
#pragma once

#include <string>
#include <string_view>

#include "Platform/core/Bytes.h"

namespace kelvo::KelvoSigning {

// SHA-256 as 64 lowercase hexadecimal digits.
std::string hash(ByteView data);
inline std::string hash(std::string_view text) {
    return hash(asBytes(text));
}

// Base64 with the URL-safe alphabet and no padding.
std::string base64url(ByteView data);

// "kelvo-control-v1" and the eight request fields: the text signed for every control request.
std::string requestMessage(std::string_view installationId, std::string_view method, std::string_view path,
                           std::string_view query, std::string_view bodyHash, std::string_view requestID,
                           std::string_view timestamp, std::string_view nonce);

// "kelvo-enroll-v1" and the four proposal fields: the text a new device signs to propose itself.
std::string proposalMessage(std::string_view installationId, std::string_view windowID, std::string_view proposalID,
                            std::string_view publicKey);

// The code a person compares on both devices: the first twelve hexadecimal digits of the hash of
// "kelvo-pair-code-v1", installation id, window id and key id, upper case, as "XXXX XXXX XXXX".
std::string verificationCode(std::string_view installationId, std::string_view windowID, std::string_view keyID);

}  // namespace kelvo::KelvoSigning
