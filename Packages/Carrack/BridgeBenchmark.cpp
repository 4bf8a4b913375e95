// Prints how the packet bridge holds up under load: how many packets its socket pair holds while
// the core does not read, and the rates in each direction. Figures only; nothing is asserted.
//   CarrackBridgeBenchmark [packets=200000] [size=1400]
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Packages/Carrack/CRKPacketBridge.h"

using namespace kelvo;
using Clock = std::chrono::steady_clock;

namespace {

// Counts what the bridge writes to the system.
class CountingFlow : public tunnel::PacketTunnelFlow {
public:
    void readPackets(ReadCompletion) override {}
    bool writePackets(const std::vector<Bytes>& packets, const std::vector<int>&) override {
        count += packets.size();
        ++calls;
        return true;
    }
    bool writePacketViews(std::span<const ByteView> packets, std::span<const int>) override {
        count += packets.size();
        ++calls;
        return true;
    }
    std::atomic<std::size_t> count{0};
    std::atomic<std::size_t> calls{0};
};

Bytes ipv4Packet(std::size_t size) {
    Bytes packet = {0x45};
    packet.resize(size, 0xab);
    return packet;
}

int socketOption(int fd, int option) {
    int value = 0;
    socklen_t length = sizeof value;
    getsockopt(fd, SOL_SOCKET, option, &value, &length);
    return value;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Waits until the bridge's queue has sent everything handed to it.
void settle(const std::shared_ptr<carrack::CRKPacketBridge>& bridge) {
    (void)bridge;
    // sendPackets has no completion; a short real-time pause lets the queue finish (benchmark only).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

void capacity(std::size_t size) {
    auto flow = std::make_shared<CountingFlow>();
    auto bridge = carrack::CRKPacketBridge::initWithFlow(flow);
    const int core = bridge->coreDescriptor();
    const int total = 20000;
    for (int sent = 0; sent < total; sent += 64) {
        std::vector<Bytes> packets(64, ipv4Packet(size));
        bridge->sendPackets(std::move(packets), std::vector<int>(64, 2));
    }
    settle(bridge);
    std::vector<std::uint8_t> buffer(65540);
    int held = 0;
    while (recv(core, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) ++held;
    std::printf("  %5zu-byte packets: %d of %d held while the core does not read (%.1f KiB)\n", size, held, total,
                held * (size + 4) / 1024.0);
    bridge->close();
}

// The system hands the bridge batches of 64 packets while the core reads as fast as it can.
// Unpaced, the sender outruns the reader and the full socket drops; paced to at most `window`
// packets in flight, the figure is the rate the bridge sustains without loss.
void systemToCore(std::size_t count, std::size_t size, std::size_t window) {
    auto flow = std::make_shared<CountingFlow>();
    auto bridge = carrack::CRKPacketBridge::initWithFlow(flow);
    const int core = bridge->coreDescriptor();
    std::atomic<std::size_t> received{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<std::uint8_t> buffer(65540);
        timeval wait{0, 100000};
        setsockopt(core, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        while (!stop) {
            if (recv(core, buffer.data(), buffer.size(), 0) > 0) ++received;
        }
    });
    const std::size_t sent = (count + 63) / 64 * 64;
    const auto begin = Clock::now();
    for (std::size_t handed = 0; handed < sent; handed += 64) {
        while (window && handed > received + window) std::this_thread::yield();
        std::vector<Bytes> packets(64, ipv4Packet(size));
        bridge->sendPackets(std::move(packets), std::vector<int>(64, 2));
    }
    // Done when everything arrived, or nothing more arrives for 200 ms (the rest was dropped).
    auto last = received.load();
    auto lastChange = Clock::now();
    while (received < sent && Clock::now() - lastChange < std::chrono::milliseconds(200)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (received != last) {
            last = received;
            lastChange = Clock::now();
        }
    }
    const auto elapsed = seconds(lastChange - begin);
    stop = true;
    reader.join();
    std::printf("  system -> core, %s: %zu of %zu delivered (%.2f%% dropped), about %.0f packets/s, %.0f Mbit/s\n",
                window ? ("at most " + std::to_string(window) + " in flight").c_str() : "unpaced", received.load(),
                sent, 100.0 * double(sent - received) / double(sent), double(received) / elapsed,
                double(received) * double(size) * 8 / elapsed / 1e6);
    bridge->close();
}

void coreToSystem(std::size_t count, std::size_t size, bool blocking) {
    auto flow = std::make_shared<CountingFlow>();
    auto bridge = carrack::CRKPacketBridge::initWithFlow(flow);
    const int core = bridge->coreDescriptor();
    Bytes datagram = {0, 0, 0, 2, 0x45};
    datagram.resize(size + 4, 0xab);
    std::size_t refused = 0;
    const auto begin = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        if (send(core, datagram.data(), datagram.size(), MSG_NOSIGNAL | (blocking ? 0 : MSG_DONTWAIT)) < 0) ++refused;
    }
    while (flow->count + refused < count && seconds(Clock::now() - begin) < 30)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto elapsed = seconds(Clock::now() - begin);
    std::printf(
        "  core -> system (%s core writes): %zu of %zu delivered, %zu refused by a full socket, about %.0f "
        "packets/s, %.0f Mbit/s, %.1f packets per flow write\n",
        blocking ? "blocking" : "non-blocking", flow->count.load(), count, refused, double(flow->count) / elapsed,
        double(flow->count) * double(size) * 8 / elapsed / 1e6,
        double(flow->count) / double(flow->calls ? flow->calls.load() : 1));
    bridge->close();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    const std::size_t size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1400;

    auto flow = std::make_shared<CountingFlow>();
    auto probe = carrack::CRKPacketBridge::initWithFlow(flow);
    if (!probe) {
        std::printf("cannot make a bridge\n");
        return 1;
    }
    const int core = probe->coreDescriptor();
    std::printf("Packet bridge under load (uid %d)\n", int(getuid()));
    std::printf("  socket buffers as granted: SO_SNDBUF %d, SO_RCVBUF %d bytes (asked for %d; the kernel doubles)\n",
                socketOption(core, SO_SNDBUF), socketOption(core, SO_RCVBUF), carrack::CRKPacketBridge::socketBuffer);
    probe->close();

    std::printf("Capacity:\n");
    for (std::size_t s : {std::size_t(64), std::size_t(576), size, std::size_t(9000)}) capacity(s);
    std::printf("Throughput with %zu packets of %zu bytes:\n", count, size);
    systemToCore(count, size, 0);
    systemToCore(count, size, 512);
    coreToSystem(count, size, true);
    coreToSystem(count, size, false);
    return 0;
}
