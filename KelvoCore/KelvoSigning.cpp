/*
 * Builds the texts a device signs or hashes by joining a fixed label and the field values with
 * line feeds, and derives the pairing comparison code from the SHA-256 of such a text. Hashing and
 * base64url encoding are handed to the crypto layer unchanged.
 */
#include "KelvoCore/KelvoSigning.h"

#include <cctype>
#include <initializer_list>

#include "Platform/core/Crypto.h"

namespace kelvo::KelvoSigning {
namespace {

// A separator goes before every line but the first, so no line feed ends the text. An empty field
// still takes its own line: {"a", "", "b"} gives "a\n\nb".
std::string joinLines(std::initializer_list<std::string_view> lines) {
    std::string text;
    bool first = true;
    for (const auto line : lines) {
        if (!first) text += '\n';
        text.append(line);
        first = false;
    }
    return text;
}

}  // namespace

std::string hash(ByteView data) {
    return crypto::sha256Hex(data);
}

std::string base64url(ByteView data) {
    return crypto::base64url(data);
}

std::string requestMessage(std::string_view installationId, std::string_view method, std::string_view path,
                           std::string_view query, std::string_view bodyHash, std::string_view requestID,
                           std::string_view timestamp, std::string_view nonce) {
    return joinLines({"kelvo-control-v1", installationId, method, path, query, bodyHash, requestID, timestamp, nonce});
}

std::string proposalMessage(std::string_view installationId, std::string_view windowID, std::string_view proposalID,
                            std::string_view publicKey) {
    return joinLines({"kelvo-enroll-v1", installationId, windowID, proposalID, publicKey});
}

std::string verificationCode(std::string_view installationId, std::string_view windowID, std::string_view keyID) {
    const auto digest = hash(joinLines({"kelvo-pair-code-v1", installationId, windowID, keyID}));
    std::string code;
    // The hex digest has 64 digits, so the first twelve are always there. A space goes before the
    // fifth and ninth digits: digits "3f9a0c12ab45" become "3F9A 0C12 AB45".
    for (std::size_t i = 0; i < 12; ++i) {
        if (i == 4 || i == 8) code += ' ';
        code += static_cast<char>(std::toupper(static_cast<unsigned char>(digest[i])));
    }
    return code;
}

}  // namespace kelvo::KelvoSigning
