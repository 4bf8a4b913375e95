// The server's PUSH_REPLY: options separated by commas, each of words separated by spaces. A long
// reply comes in parts; each but the last ends with "push-continuation 2", the last with
// "push-continuation 1" (or has none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Packages/OpenVPNClientCore/DnsOptions.h"

namespace openvpn {

struct PushError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Collects the parts of one reply.
class PushReplyCollector {
public:
    // The most option text one reply may hold, its parts together: a server may send any number
    // of parts, and what they hold is kept until the reply is complete. Far above what servers
    // push (3,000 DNS servers take about 100 KiB).
    static constexpr std::size_t limit = 1024 * 1024;

    // Takes one control message that starts with "PUSH_REPLY". Returns true when the reply is
    // complete; options() then holds every option of every part, in order. Throws PushError when
    // the reply grows past `limit`.
    bool add(std::string_view message);
    const std::vector<std::string>& options() const { return options_; }
    void reset() {
        options_.clear();
        size_ = 0;
    }

private:
    std::vector<std::string> options_;
    std::size_t size_ = 0;
};

struct PushedRoute {
    std::string address;  // network address text
    int prefixLength = 0;
    int metric = -1;  // -1: none given
    bool ipv6 = false;
};

struct PushedOptions {
    // ifconfig local netmask|remote, read with the topology
    std::optional<std::string> ipv4Local;
    int ipv4PrefixLength = 32;
    std::string ipv4Gateway;  // route-gateway, or the net30/p2p remote
    bool net30 = false;

    std::optional<std::string> ipv6Local;  // ifconfig-ipv6 addr/bits remote
    int ipv6PrefixLength = 128;
    std::string ipv6Gateway;

    bool redirectGateway = false;
    bool redirectIPv4 = false;
    bool redirectIPv6 = false;
    unsigned int redirectFlags = 0;  // OpenVPNClient::RerouteGatewayFlags

    std::vector<PushedRoute> routes;  // in the order pushed
    DnsOptions dns;

    std::optional<std::uint32_t> peerId;
    std::string cipher;
    bool tlsEkm = false;       // data-channel keys from the TLS exporter
    bool ccExit = false;       // exit notification over the control channel
    bool dynTlsCrypt = false;  // renegotiations wrapped with a per-session tls-crypt key
    std::optional<int> tunMtu;
    std::optional<int> ping;         // seconds
    std::optional<int> pingRestart;  // seconds
};

// Reads the options of a complete reply. Options this core does not act on are ignored (a server
// pushes many for other clients); values it must act on but cannot read throw PushError.
PushedOptions parsePushedOptions(const std::vector<std::string>& options);

}  // namespace openvpn
