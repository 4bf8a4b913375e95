// What the tunnel builder is told once the server's options arrived: a plan built by a pure
// function, then played to the builder callbacks in their fixed order.
#pragma once

#include <string>
#include <vector>

#include "Packages/OpenVPNClientCore/DnsOptions.h"
#include "Packages/OpenVPNClientCore/Profile.h"
#include "Packages/OpenVPNClientCore/PushReply.h"

namespace openvpn {

namespace ClientAPI {
class OpenVPNClient;
}

struct TunPlan {
    struct Address {
        std::string address;
        int prefixLength = 0;
        std::string gateway;
        bool ipv6 = false;
        bool net30 = false;
    };

    std::string remoteAddress;  // the server's address in plain dotted decimal
    std::vector<Address> addresses;
    bool reroute = false;
    bool rerouteIPv4 = false;
    bool rerouteIPv6 = false;
    unsigned int rerouteFlags = 0;
    std::vector<PushedRoute> routes;
    DnsOptions dns;
    int mtu = 1500;
    std::string sessionName;
};

// The profile's own redirect-gateway joins the pushed one; the tunnel MTU defaults to 1500.
TunPlan makeTunPlan(const Profile& profile, const PushedOptions& pushed);

// Plays the plan to the builder: new, set_layer(3), set_remote_address, add_address (each),
// reroute_gw, add_route (each), set_dns_options, set_mtu, set_session_name, establish, persist.
// Returns the descriptor, or -1 with `failed` naming the call that refused.
int applyTunPlan(ClientAPI::OpenVPNClient& builder, const TunPlan& plan, std::string& failed);

}  // namespace openvpn
