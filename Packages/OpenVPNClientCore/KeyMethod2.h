// The first message of each side inside TLS ("key method 2"): four zero bytes, the method byte
// 2, random key material, the options string, user name, password and peer-info. Each string is a
// 16-bit length that counts a trailing NUL, then the text and the NUL; an empty string is a zero
// length alone.
#pragma once

#include <optional>
#include <string>

#include "Packages/OpenVPNClientCore/Buffer.h"

namespace openvpn {

struct PeerInfoInput {
    std::string version;     // IV_VER
    std::string guiVersion;  // IV_GUI_VER, omitted when empty
    int tunMtuMax = 1600;    // IV_MTU: the largest tunnel MTU the server may push
};

// The IV_PROTO flags this core implements.
enum PeerProtoFlags : unsigned int {
    ProtoDataV2 = 1u << 1,        // P_DATA_V2 with a peer id
    ProtoRequestPush = 1u << 2,   // the server may push without waiting for PUSH_REQUEST
    ProtoTlsKeyExport = 1u << 3,  // data-channel keys from the TLS exporter
    ProtoCcExit = 1u << 7,        // "EXIT" on the control channel; understands protocol-flags
    ProtoDynTlsCrypt = 1u << 9,   // renegotiations under a tls-crypt key derived from the first TLS session
};

std::string makePeerInfo(const PeerInfoInput& input, unsigned int protoFlags);
// The options string a client announces (only used by the server to warn about mismatches).
std::string makeOptionsString(int tunMtu);

// The client's message; `random` is 48 + 32 + 32 bytes of fresh randomness (pre-master, random1,
// random2).
Bytes makeClientKeyMethod2(ByteView random, const std::string& options, const std::string& peerInfo);

struct ServerKeyMethod2 {
    std::string options;
    std::string peerInfo;
    std::size_t size = 0;  // bytes the message took (control messages may follow it)
};
// Parses the server's message (random1 + random2, no pre-master, then options, user name,
// password and peer-info); nullopt when malformed or not complete yet.
std::optional<ServerKeyMethod2> parseServerKeyMethod2(ByteView message);

}  // namespace openvpn
