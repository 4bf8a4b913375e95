#include "Platform/tunnel/linux/TunOffload.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace kelvo::tunnel::linuxnet {

namespace {

constexpr std::uint8_t tcpProtocol = 6;
constexpr std::uint8_t finFlag = 0x01;
constexpr std::uint8_t pshFlag = 0x08;
constexpr std::uint8_t cwrFlag = 0x80;

std::uint16_t readU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
void writeU16(std::uint8_t* p, std::uint16_t value) {
    p[0] = static_cast<std::uint8_t>(value >> 8);
    p[1] = static_cast<std::uint8_t>(value);
}
std::uint32_t readU32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
void writeU32(std::uint8_t* p, std::uint32_t value) {
    writeU16(p, static_cast<std::uint16_t>(value >> 16));
    writeU16(p + 2, static_cast<std::uint16_t>(value));
}

VirtioNetHeader readHeader(const std::uint8_t* p) {
    VirtioNetHeader header;
    std::memcpy(&header, p, sizeof header);
    return header;
}

// A TCP super-packet cut at `segmentSize` bytes of payload. Every segment gets the headers of the
// original with its own IP length, IPv4 identification (counting up) and header checksum, TCP
// sequence number and checksum; FIN and PSH stay on the last segment only, CWR on the first only.
bool segment(ByteView packet, std::size_t segmentSize, std::vector<Bytes>& packets) {
    const int version = packet[0] >> 4;
    std::size_t ipLength;
    if (version == 4) {
        ipLength = std::size_t(packet[0] & 0x0f) * 4;
        if (ipLength < 20 || packet.size() < ipLength || packet[9] != tcpProtocol) return false;
    } else if (version == 6) {
        ipLength = 40;  // the kernel segments only TCP directly behind the fixed header here
        if (packet.size() < ipLength || packet[6] != tcpProtocol) return false;
    } else {
        return false;
    }
    if (packet.size() < ipLength + 20) return false;
    const std::size_t tcpLength = std::size_t(packet[ipLength + 12] >> 4) * 4;
    const std::size_t headers = ipLength + tcpLength;
    if (tcpLength < 20 || packet.size() <= headers || segmentSize == 0) return false;

    const ByteView payload = packet.subspan(headers);
    const std::size_t count = (payload.size() + segmentSize - 1) / segmentSize;
    const std::uint32_t sequence = readU32(&packet[ipLength + 4]);
    const std::uint16_t identification = version == 4 ? readU16(&packet[4]) : 0;
    const std::uint8_t flags = packet[ipLength + 13];
    const ByteView source = version == 4 ? packet.subspan(12, 4) : packet.subspan(8, 16);
    const ByteView destination = version == 4 ? packet.subspan(16, 4) : packet.subspan(24, 16);
    // The pseudo-header without its length, the same for every segment.
    std::uint32_t pseudo = addChecksum(addChecksum(0, source), destination);
    const std::uint8_t protocol[2] = {0, tcpProtocol};
    pseudo = addChecksum(pseudo, ByteView(protocol, 2));

    const std::size_t first = packets.size();
    packets.resize(first + count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t offset = i * segmentSize;
        const std::size_t length = std::min(segmentSize, payload.size() - offset);
        Bytes& out = packets[first + i];
        out.resize(headers + length);
        std::memcpy(out.data(), packet.data(), headers);
        std::memcpy(out.data() + headers, payload.data() + offset, length);

        if (version == 4) {
            writeU16(&out[2], static_cast<std::uint16_t>(headers + length));
            writeU16(&out[4], static_cast<std::uint16_t>(identification + i));
            writeU16(&out[10], 0);
            writeU16(&out[10], finishChecksum(addChecksum(0, ByteView(out.data(), ipLength))));
        } else {
            writeU16(&out[4], static_cast<std::uint16_t>(headers - ipLength + length));
        }
        std::uint8_t* tcp = out.data() + ipLength;
        writeU32(tcp + 4, sequence + static_cast<std::uint32_t>(offset));
        std::uint8_t segmentFlags = flags;
        if (i + 1 < count) segmentFlags &= static_cast<std::uint8_t>(~(finFlag | pshFlag));
        if (i > 0) segmentFlags &= static_cast<std::uint8_t>(~cwrFlag);
        tcp[13] = segmentFlags;
        writeU16(tcp + 16, 0);
        const std::size_t tcpBytes = tcpLength + length;
        const std::uint8_t size[2] = {static_cast<std::uint8_t>(tcpBytes >> 8), static_cast<std::uint8_t>(tcpBytes)};
        std::uint32_t sum = addChecksum(pseudo, ByteView(size, 2));
        sum = addChecksum(sum, ByteView(tcp, tcpBytes));
        writeU16(tcp + 16, finishChecksum(sum));
    }
    return true;
}

constexpr std::uint8_t ackFlag = 0x10;
constexpr std::size_t largestJoined = 65535;

// What joining needs to know of a TCP segment; none when the segment may not be joined at all.
struct Segment {
    int version;
    std::size_t ipLength;
    std::size_t headers;  // IP and TCP
    std::size_t payload;
    std::uint32_t sequence;
    std::uint8_t flags;
};

std::uint32_t pseudoHeaderSum(const std::uint8_t* packet, int version, std::size_t tcpBytes) {
    const ByteView addresses = version == 4 ? ByteView(packet + 12, 8) : ByteView(packet + 8, 32);
    const std::uint8_t tail[4] = {0, tcpProtocol, static_cast<std::uint8_t>(tcpBytes >> 8),
                                  static_cast<std::uint8_t>(tcpBytes)};
    return addChecksum(addChecksum(0, addresses), ByteView(tail, 4));
}

std::optional<Segment> readSegment(ByteView packet, int protocol) {
    if (packet.size() < 40) return std::nullopt;
    Segment segment{};
    segment.version = packet[0] >> 4;
    if (segment.version == 4 && protocol == 2) {
        // Without options, unfragmented, with its exact length and a valid header checksum.
        if (packet[0] != 0x45 || packet[9] != tcpProtocol || readU16(&packet[2]) != packet.size()) return std::nullopt;
        if ((readU16(&packet[6]) & 0x3fff) != 0) return std::nullopt;
        if (finishChecksum(addChecksum(0, ByteView(packet.data(), 20))) != 0) return std::nullopt;
        segment.ipLength = 20;
    } else if (segment.version == 6 && protocol == 30) {
        if (packet.size() < 60 || packet[6] != tcpProtocol || readU16(&packet[4]) != packet.size() - 40)
            return std::nullopt;
        segment.ipLength = 40;
    } else {
        return std::nullopt;
    }
    const std::uint8_t* tcp = packet.data() + segment.ipLength;
    const std::size_t tcpLength = std::size_t(tcp[12] >> 4) * 4;
    segment.headers = segment.ipLength + tcpLength;
    if (tcpLength < 20 || packet.size() <= segment.headers) return std::nullopt;
    segment.payload = packet.size() - segment.headers;
    segment.sequence = readU32(tcp + 4);
    segment.flags = tcp[13];
    if ((segment.flags & ~pshFlag) != ackFlag) return std::nullopt;
    // Joined, the segments' checksums are no longer checked by the system: check them here.
    const std::size_t tcpBytes = packet.size() - segment.ipLength;
    std::uint32_t sum = pseudoHeaderSum(packet.data(), segment.version, tcpBytes);
    if (finishChecksum(addChecksum(sum, ByteView(tcp, tcpBytes))) != 0) return std::nullopt;
    return segment;
}

// The next segment continues the run: the same headers apart from the fields each segment has
// of its own (IP length, identification and checksum; TCP sequence number, PSH and checksum).
bool continues(ByteView first, const Segment& head, ByteView next, const Segment& segment) {
    if (segment.version != head.version || segment.headers != head.headers) return false;
    const std::uint8_t* a = first.data();
    const std::uint8_t* b = next.data();
    if (head.version == 4) {
        // Version to length, TTL and protocol, addresses; the flags byte (DF) too.
        if (a[1] != b[1] || a[6] != b[6] || a[8] != b[8] || std::memcmp(a + 12, b + 12, 8) != 0) return false;
    } else {
        if (std::memcmp(a, b, 4) != 0 || a[7] != b[7] || std::memcmp(a + 8, b + 8, 32) != 0) return false;
    }
    const std::uint8_t* tcpA = a + head.ipLength;
    const std::uint8_t* tcpB = b + head.ipLength;
    // Ports; acknowledgement; data offset; window and urgent pointer; options.
    return std::memcmp(tcpA, tcpB, 4) == 0 && std::memcmp(tcpA + 8, tcpB + 8, 5) == 0 &&
           std::memcmp(tcpA + 14, tcpB + 14, 2) == 0 &&
           std::memcmp(tcpA + 18, tcpB + 18, head.headers - head.ipLength - 18) == 0;
}

}  // namespace

JoinedSegments joinSegments(const std::vector<Bytes>& packets, const std::vector<int>& protocols, std::size_t first) {
    std::vector<ByteView> views(packets.begin(), packets.end());
    return joinSegments(views, protocols, first);
}

JoinedSegments joinSegments(std::span<const ByteView> packets, std::span<const int> protocols, std::size_t first) {
    JoinedSegments joined;
    if (first >= packets.size() || packets.size() != protocols.size()) return joined;
    const auto head = readSegment(packets[first], protocols[first]);
    if (!head || (head->flags & pshFlag)) return joined;
    std::size_t total = packets[first].size();
    std::size_t count = 1;
    std::uint32_t expected = head->sequence + static_cast<std::uint32_t>(head->payload);
    std::uint8_t lastFlags = head->flags;
    for (std::size_t i = first + 1; i < packets.size(); ++i) {
        const auto segment = readSegment(packets[i], protocols[i]);
        if (!segment || segment->sequence != expected || segment->payload > head->payload) break;
        if (total + segment->payload > largestJoined) break;
        if (!continues(packets[first], *head, packets[i], *segment)) break;
        total += segment->payload;
        ++count;
        expected += static_cast<std::uint32_t>(segment->payload);
        lastFlags = segment->flags;
        // A short segment or a push ends the run.
        if (segment->payload < head->payload || (segment->flags & pshFlag)) break;
    }
    if (count == 1) return joined;

    joined.count = count;
    joined.headerLength = head->headers;
    std::uint8_t* out = joined.headers;
    std::memcpy(out, packets[first].data(), head->headers);
    if (head->version == 4) {
        writeU16(out + 2, static_cast<std::uint16_t>(total));
        writeU16(out + 10, 0);
        writeU16(out + 10, finishChecksum(addChecksum(0, ByteView(out, 20))));
    } else {
        writeU16(out + 4, static_cast<std::uint16_t>(total - 40));
    }
    std::uint8_t* tcp = out + head->ipLength;
    tcp[13] = lastFlags;
    // The device finishes the checksum: the field holds the pseudo-header's sum, uncomplemented.
    std::uint32_t pseudo = pseudoHeaderSum(out, head->version, total - head->ipLength);
    writeU16(tcp + 16, static_cast<std::uint16_t>(~finishChecksum(pseudo)));

    joined.header.flags = virtio::needsChecksum;
    joined.header.gsoType = head->version == 4 ? virtio::gsoTcpV4 : virtio::gsoTcpV6;
    joined.header.headerLength = static_cast<std::uint16_t>(head->headers);
    joined.header.gsoSize = static_cast<std::uint16_t>(head->payload);
    joined.header.checksumStart = static_cast<std::uint16_t>(head->ipLength);
    joined.header.checksumOffset = 16;
    return joined;
}

std::uint32_t addChecksum(std::uint32_t sum, ByteView bytes) {
    std::uint64_t total = sum;
    std::size_t i = 0;
    // Big-endian 16-bit words, four at a time; the carries are folded back at the end.
    for (; i + 8 <= bytes.size(); i += 8) {
        total += readU32(&bytes[i]);
        total += readU32(&bytes[i + 4]);
    }
    for (; i + 2 <= bytes.size(); i += 2) total += readU16(&bytes[i]);
    if (i < bytes.size()) total += std::uint32_t(bytes[i]) << 8;
    while (total >> 32) total = (total & 0xffffffffu) + (total >> 32);
    return static_cast<std::uint32_t>(total);
}

std::uint16_t finishChecksum(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffffu) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

bool appendOffloadedPackets(ByteView read, std::vector<Bytes>& packets) {
    if (read.size() <= virtioHeaderSize) return false;
    const VirtioNetHeader header = readHeader(read.data());
    const ByteView packet = read.subspan(virtioHeaderSize);
    const int gso = header.gsoType & ~virtio::gsoEcn;

    if (gso == virtio::gsoTcpV4 || gso == virtio::gsoTcpV6) {
        if ((packet[0] >> 4) != (gso == virtio::gsoTcpV4 ? 4 : 6)) return false;
        return segment(packet, header.gsoSize, packets);
    }
    if (gso != virtio::gsoNone) return false;  // UDP offloads are not offered

    Bytes out(packet.begin(), packet.end());
    if (header.flags & virtio::needsChecksum) {
        // The field holds the pseudo-header's sum; the rest is summed from checksumStart on.
        const std::size_t start = header.checksumStart;
        const std::size_t field = start + header.checksumOffset;
        if (start >= out.size() || field + 2 > out.size()) return false;
        std::uint16_t checksum = finishChecksum(addChecksum(0, ByteView(out).subspan(start)));
        // An all-zero UDP checksum means "none": its other form stands in, as the kernel does.
        writeU16(&out[field], checksum == 0 ? 0xffff : checksum);
    }
    packets.push_back(std::move(out));
    return true;
}

}  // namespace kelvo::tunnel::linuxnet
