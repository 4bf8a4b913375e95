/*
 * Builds and parses the key-method-2 messages and the text fields they carry. makePeerInfo and
 * makeOptionsString produce the strings that makeClientKeyMethod2 frames with putString.
 * parseServerKeyMethod2 walks the server's message with a Reader and readString, and reports how
 * much of the message it consumed.
 */
#include "Packages/OpenVPNClientCore/KeyMethod2.h"

namespace openvpn {
namespace {

// Example: "abc" is written as the length 4, then the three characters, then a NUL.
void putString(Bytes& out, const std::string& text) {
    if (text.empty()) {
        putU16(out, 0);
        return;
    }
    putU16(out, static_cast<std::uint16_t>(text.size() + 1));
    putBytes(out, asBytes(text));
    putU8(out, 0);
}

// Returns nullopt when the length or its bytes are not all present yet; a NUL inside the text cuts
// it short.
std::optional<std::string> readString(Reader& r) {
    auto len = r.u16();
    if (!len) return std::nullopt;
    if (*len == 0) return std::string();
    auto bytes = r.take(*len);
    if (!bytes) return std::nullopt;
    // Text up to the first NUL; the length counts the NUL.
    std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return text;
}

}  // namespace

std::string makePeerInfo(const PeerInfoInput& input, unsigned int protoFlags) {
    std::string info;
    info += "IV_VER=" + input.version + "\n";
    info += "IV_PLAT=linux\n";
    info += "IV_MTU=" + std::to_string(input.tunMtuMax) + "\n";
    info += "IV_NCP=2\n";
    info += "IV_CIPHERS=AES-256-GCM\n";
    info += "IV_PROTO=" + std::to_string(protoFlags) + "\n";
    if (!input.guiVersion.empty()) info += "IV_GUI_VER=" + input.guiVersion + "\n";
    return info;
}

// Example: tunMtu 1500 gives "link-mtu 1549,tun-mtu 1500".
std::string makeOptionsString(int tunMtu) {
    // link-mtu: tun MTU plus the worst-case encapsulation of this profile (IPv4 + UDP, P_DATA_V2,
    // packet id and GCM tag), as the server computes it for comparison.
    return "V4,dev-type tun,link-mtu " + std::to_string(tunMtu + 49) + ",tun-mtu " + std::to_string(tunMtu) +
           ",proto UDPv4,cipher AES-256-GCM,auth [null-digest],keysize 256,key-method 2,tls-client";
}

Bytes makeClientKeyMethod2(ByteView random, const std::string& options, const std::string& peerInfo) {
    Bytes out;
    putU32(out, 0);
    putU8(out, 2);
    putBytes(out, random);
    putString(out, options);
    putString(out, "");  // user name
    putString(out, "");  // password
    putString(out, peerInfo);
    return out;
}

std::optional<ServerKeyMethod2> parseServerKeyMethod2(ByteView message) {
    Reader r(message);
    auto zero = r.u32();
    auto method = r.u8();
    if (!zero || *zero != 0 || !method || *method != 2) return std::nullopt;
    // The server's 64 random bytes are skipped without checking. The user name and password below
    // are read only to reach peer-info.
    if (!r.take(64)) return std::nullopt;
    ServerKeyMethod2 out;
    auto options = readString(r);
    if (!options) return std::nullopt;
    out.options = *options;
    if (!readString(r) || !readString(r)) return std::nullopt;
    auto info = readString(r);
    if (!info) return std::nullopt;
    out.peerInfo = *info;
    // Counts only the bytes consumed, so whatever follows the message is left for the caller.
    out.size = message.size() - r.left();
    return out;
}

}  // namespace openvpn
