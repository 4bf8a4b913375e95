// The data channel's receive path. Mode 0: raw bytes go to decrypt (anyone on the path can send
// them) and must all be refused, without reading or writing outside the buffers. Mode 1: the
// server's side of the key encrypts an arbitrary payload, which the client must decrypt to the
// same bytes once; a replay and a flipped bit are refused. Mode 2: packet ids into the replay
// window, checked against a plain record of the ids seen.
#include <map>
#include <set>

#include "FuzzInput.h"
#include "Packages/OpenVPNClientCore/ControlPacket.h"
#include "Packages/OpenVPNClientCore/DataCipher.h"
#include "Packages/OpenVPNClientCore/ReplayWindow.h"

using namespace openvpn;
using openvpn::fuzz::require;

namespace {

Bytes fixedKeys() {
    Bytes keys(256);
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return keys;
}

void rawPackets(fuzz::FuzzInput& in) {
    static const Bytes keys = fixedKeys();
    std::optional<std::uint32_t> peerId;
    if (in.flag()) peerId = in.u32() & 0xFFFFFF;
    DataCipher client(keys, in.u8() & 7, peerId, true);
    // The output exactly as large as the caller's capacity, so an overrun shows.
    while (!in.empty()) {
        auto packet = in.chunk();
        std::size_t capacity = in.u16();
        Bytes out(capacity);
        require(!client.decrypt(packet, out.data(), out.size()), "unauthenticated data packets are refused");
    }
}

void authenticPackets(fuzz::FuzzInput& in) {
    static const Bytes keys = fixedKeys();
    std::optional<std::uint32_t> peerId;
    if (in.flag()) peerId = in.u32() & 0xFFFFFF;
    std::uint8_t keyId = in.u8() & 7;
    DataCipher server(keys, keyId, peerId, false);
    DataCipher client(keys, keyId, peerId, true);
    while (!in.empty()) {
        auto payload = in.chunk();
        Bytes packet(payload.size() + DataCipher::kMaxOverhead);
        auto n = server.encrypt(payload, packet.data(), packet.size());
        require(n > 0, "a packet fits its worst-case size");
        packet.resize(n);
        Bytes out(payload.size());
        auto got = client.decrypt(packet, out.data(), out.size());
        require(got && *got == payload.size() && out == payload, "the payload decrypts to itself");
        require(!client.decrypt(packet, out.data(), out.size()), "a replay is refused");
        std::size_t at = in.u16() % packet.size();
        packet[at] ^= static_cast<std::uint8_t>(1u << (in.u8() & 7));
        require(!client.decrypt(packet, out.data(), out.size()), "a forged packet is refused");
    }
}

// The window keeps the highest id and the 63 below it: an id is accepted once if it is above the
// highest so far or within the window and not seen.
void replayWindow(fuzz::FuzzInput& in) {
    ReplayWindow window;
    std::set<std::uint64_t> seen;
    std::optional<std::uint64_t> highest;
    std::uint64_t base = std::uint64_t{in.u32()} << in.u8() % 33;
    while (!in.empty()) {
        std::uint64_t id = base + in.u8() + (in.flag() ? std::uint64_t{in.u16()} << 4 : 0);
        if (in.flag()) id = base - (id - base);
        bool expect = !highest || id > *highest || (*highest - id < ReplayWindow::kSize && !seen.count(id));
        require(window.check(id) == expect, "check agrees with the record");
        require(window.accept(id) == expect, "accept agrees with the record");
        require(!window.accept(id), "an id is accepted once");
        if (expect) {
            seen.insert(id);
            if (!highest || id > *highest) highest = id;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    switch (in.u8() % 3) {
        case 0: rawPackets(in); break;
        case 1: authenticPackets(in); break;
        default: replayWindow(in); break;
    }
    return 0;
}
