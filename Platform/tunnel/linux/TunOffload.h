// Reads of a TUN device that offers offloads (IFF_VNET_HDR with checksum and TCP segmentation
// offload): each read is a virtio-net header and one packet, which may be a TCP "super-packet"
// of up to 64 KiB that the kernel left for the device to cut into segments, or a packet whose
// checksum the device is to finish. One read then carries what would otherwise take dozens.
// This turns such a read back into the plain IP packets a wire would carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Platform/core/Bytes.h"

namespace kelvo::tunnel::linuxnet {

// The virtio-net header in front of every packet read from or written to the device, in the
// host's byte order (the kernel's <linux/virtio_net.h> does not compile as C++).
struct VirtioNetHeader {
    std::uint8_t flags;
    std::uint8_t gsoType;
    std::uint16_t headerLength;
    std::uint16_t gsoSize;
    std::uint16_t checksumStart;
    std::uint16_t checksumOffset;
};
inline constexpr std::size_t virtioHeaderSize = 10;
static_assert(sizeof(VirtioNetHeader) == virtioHeaderSize);

namespace virtio {
inline constexpr std::uint8_t needsChecksum = 1;  // flags
inline constexpr std::uint8_t gsoNone = 0;        // gsoType
inline constexpr std::uint8_t gsoTcpV4 = 1;
inline constexpr std::uint8_t gsoUdp = 3;
inline constexpr std::uint8_t gsoTcpV6 = 4;
inline constexpr std::uint8_t gsoEcn = 0x80;
}  // namespace virtio

// Appends the plain packets that one read gave (header included) to `packets`: the packet as it
// is, the packet with its checksum finished, or the TCP segments of a super-packet with their
// own lengths, sequence numbers, flags, IPv4 identification and checksums. False, with nothing
// appended, when the read is malformed or asks for an offload the device never offered.
bool appendOffloadedPackets(ByteView read, std::vector<Bytes>& packets);

// A run of TCP segments of one connection, joined for one write to the device: the device takes
// it as the network card's receive offload would hand it over, so the system's TCP handles (and
// acknowledges) one large packet instead of dozens.
struct JoinedSegments {
    std::size_t count = 1;  // packets joined, from the first one on; 1: write it as it is
    VirtioNetHeader header{};
    std::size_t headerLength = 0;  // the joined packet's IP and TCP headers, in `headers`
    std::uint8_t headers[128]{};
    // The joined packet is `header`, `headers`, then each segment's payload, which starts at
    // `headerLength` in every segment.
};

// Joins packets[first] with the packets after it while they continue one TCP stream: same
// addresses, ports, acknowledgement, window and options, only ACK set (PSH allowed on the last),
// consecutive sequence numbers, segments of the first one's size (the last may be shorter), valid
// checksums, at most 64 KiB in all. IPv4 packets with options or fragments, and anything else,
// stay alone (count 1).
JoinedSegments joinSegments(std::span<const ByteView> packets, std::span<const int> protocols, std::size_t first);
JoinedSegments joinSegments(const std::vector<Bytes>& packets, const std::vector<int>& protocols, std::size_t first);

// The Internet checksum (RFC 1071) of `bytes` continuing from `sum`, not yet complemented; for
// the tests and the segmenter.
std::uint32_t addChecksum(std::uint32_t sum, ByteView bytes);
std::uint16_t finishChecksum(std::uint32_t sum);

}  // namespace kelvo::tunnel::linuxnet
