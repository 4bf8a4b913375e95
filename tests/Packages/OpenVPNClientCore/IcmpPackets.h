// ICMP echo packets for tunnel tests, built by hand (IPv4 and IPv6 with their checksums).
#pragma once

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace openvpn::testing {

// Adds the data as big-endian 16-bit words into a 32-bit sum, pads an odd last byte with a zero
// low byte, folds the carries back in and returns the one's complement. For example, words 0x0001
// and 0xffff sum to 0x10000, which folds to 0x0001 and returns 0xfffe. The checksum field being
// filled must still be zero when its bytes are summed, as every caller here ensures.
inline std::uint16_t internetChecksum(const std::vector<std::uint8_t>& data, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += (data[i] << 8) | data[i + 1];
    if (data.size() % 2) sum += data.back() << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// Writes `v` big-endian at `at` and `at + 1`; indexing is unchecked, so the vector must already be
// long enough.
inline void put16(std::vector<std::uint8_t>& p, std::size_t at, std::uint16_t v) {
    p[at] = static_cast<std::uint8_t>(v >> 8);
    p[at + 1] = static_cast<std::uint8_t>(v);
}

// An echo request from `source` to `destination` (both IPv4 or both IPv6), with the 4-byte
// address family in front as the tunnel descriptor carries it.
inline std::vector<std::uint8_t> echoRequest(const std::string& source, const std::string& destination,
                                             std::uint16_t id, std::uint16_t sequence) {
    // The family is taken from the source alone; the destination must be written in the same
    // family.
    bool v6 = source.find(':') != std::string::npos;
    // An 8-byte ICMP header followed by 32 payload bytes, each holding its own index (8 through
    // 39).
    std::vector<std::uint8_t> icmp(8 + 32);
    // Type 128 is the ICMPv6 echo request and 8 the ICMPv4 one; the code byte stays 0.
    icmp[0] = v6 ? 128 : 8;
    put16(icmp, 4, id);
    put16(icmp, 6, sequence);
    for (std::size_t i = 8; i < icmp.size(); ++i) icmp[i] = static_cast<std::uint8_t>(i);
    std::vector<std::uint8_t> packet;
    if (!v6) {
        std::vector<std::uint8_t> ip(20);
        // Version 4 with a 5-word header, total length 60, TTL 64 and protocol 1 (ICMP); there are
        // no options.
        ip[0] = 0x45;
        put16(ip, 2, static_cast<std::uint16_t>(20 + icmp.size()));
        ip[8] = 64;
        ip[9] = 1;
        inet_pton(AF_INET, source.c_str(), ip.data() + 12);
        inet_pton(AF_INET, destination.c_str(), ip.data() + 16);
        // Both checksums are computed while their fields are still zero; the ICMPv4 checksum
        // covers only the ICMP message.
        put16(ip, 10, internetChecksum(ip));
        put16(icmp, 2, internetChecksum(icmp));
        packet = {0, 0, 0, 2};
        packet.insert(packet.end(), ip.begin(), ip.end());
    } else {
        std::vector<std::uint8_t> ip(40);
        // Version 6, payload length 40, next header 58 (ICMPv6), hop limit 64.
        ip[0] = 0x60;
        put16(ip, 4, static_cast<std::uint16_t>(icmp.size()));
        ip[6] = 58;
        ip[7] = 64;
        inet_pton(AF_INET6, source.c_str(), ip.data() + 8);
        inet_pton(AF_INET6, destination.c_str(), ip.data() + 24);
        // The ICMPv6 checksum also covers a pseudo-header: both addresses, a 32-bit length (only
        // its low byte is set, since the message is 40 bytes) and three zero bytes before next
        // header 58.
        std::vector<std::uint8_t> pseudo(ip.begin() + 8, ip.begin() + 40);
        pseudo.insert(pseudo.end(), {0, 0, 0, static_cast<std::uint8_t>(icmp.size()), 0, 0, 0, 58});
        pseudo.insert(pseudo.end(), icmp.begin(), icmp.end());
        put16(icmp, 2, internetChecksum(pseudo));
        packet = {0, 0, 0, 30};
        packet.insert(packet.end(), ip.begin(), ip.end());
    }
    packet.insert(packet.end(), icmp.begin(), icmp.end());
    return packet;
}

// True when `datagram` (address family + IP packet) is the echo reply from `from` for id/sequence.
inline bool isEchoReply(const std::vector<std::uint8_t>& d, const std::string& from, std::uint16_t id,
                        std::uint16_t sequence) {
    bool v6 = from.find(':') != std::string::npos;
    // The 4-byte prefix holds the fixed values 2 and 30 that echoRequest writes, not the host's
    // AF_ constants.
    if (d.size() < 4 || d[3] != (v6 ? 30 : 2)) return false;
    std::size_t ipLen = v6 ? 40 : 20;
    // The header length is fixed at 20 or 40 bytes, so a reply with IPv4 options or IPv6 extension
    // headers is not recognised.
    if (d.size() < 4 + ipLen + 8) return false;
    const std::uint8_t* ip = d.data() + 4;
    std::array<std::uint8_t, 16> want{};
    inet_pton(v6 ? AF_INET6 : AF_INET, from.c_str(), want.data());
    const std::uint8_t* src = ip + (v6 ? 8 : 12);
    if (!std::equal(src, src + (v6 ? 16 : 4), want.begin())) return false;
    if ((v6 ? ip[6] : ip[9]) != (v6 ? 58 : 1)) return false;
    const std::uint8_t* icmp = ip + ipLen;
    // Type 129 or 0 marks an echo reply; id and sequence are read big-endian, as echoRequest wrote
    // them.
    return icmp[0] == (v6 ? 129 : 0) && ((icmp[4] << 8) | icmp[5]) == id && ((icmp[6] << 8) | icmp[7]) == sequence;
}

}  // namespace openvpn::testing
