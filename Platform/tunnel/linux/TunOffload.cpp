#include "Platform/tunnel/linux/TunOffload.h"

#include <algorithm>
#include <cstring>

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

}  // namespace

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
