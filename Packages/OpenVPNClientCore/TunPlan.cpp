/*
 * Turns the profile and the server's pushed options into a TunPlan, then plays that plan to the
 * OpenVPNClient tunnel-builder callbacks. makeTunPlan only reads its inputs, so a plan can be
 * built and checked without a builder. applyTunPlan makes the calls in order and stops at the
 * first one that returns false.
 */
#include "Packages/OpenVPNClientCore/TunPlan.h"

#include "Packages/OpenVPNClientCore/AddressText.h"
#include "Packages/OpenVPNClientCore/ClientAPI.h"

namespace openvpn {

TunPlan makeTunPlan(const Profile& profile, const PushedOptions& pushed) {
    TunPlan plan;
    // The address as the platform reads it: leading zeros of the profile's text ("010" is ten)
    // would be refused or misread by other parsers.
    plan.remoteAddress = formatIPv4(profile.remoteAddress);
    // Only the IPv4 address can carry the pushed net30 flag; the IPv6 entry always has net30
    // false.
    if (pushed.ipv4Local)
        plan.addresses.push_back({*pushed.ipv4Local, pushed.ipv4PrefixLength, pushed.ipv4Gateway, false, pushed.net30});
    if (pushed.ipv6Local)
        plan.addresses.push_back({*pushed.ipv6Local, pushed.ipv6PrefixLength, pushed.ipv6Gateway, true, false});
    plan.reroute = profile.redirectGateway || pushed.redirectGateway;
    // The profile's IPv4 redirect counts only when the profile also sets redirectGateway, while
    // the profile's redirectIPv6 counts on its own.
    plan.rerouteIPv4 =
        (profile.redirectGateway && profile.redirectIPv4) || (pushed.redirectGateway && pushed.redirectIPv4);
    plan.rerouteIPv6 = profile.redirectIPv6 || pushed.redirectIPv6;
    // The profile's flags are used only with its redirectGateway. For example, profile
    // redirectGateway false with flags 4 and pushed flags 1 gives 1.
    plan.rerouteFlags = (profile.redirectGateway ? profile.redirectFlags : 0) | pushed.redirectFlags;
    plan.routes = pushed.routes;
    plan.dns = pushed.dns;
    plan.mtu = pushed.tunMtu.value_or(1500);
    // The session name is the formatted remote address.
    plan.sessionName = plan.remoteAddress;
    return plan;
}

// The result is the descriptor from establish, or -1. `failed` is written only when a call
// refuses.
int applyTunPlan(ClientAPI::OpenVPNClient& b, const TunPlan& plan, std::string& failed) {
    auto refuse = [&](const char* call) {
        failed = call;
        return -1;
    };
    if (!b.tun_builder_new()) return refuse("tun_builder_new");
    if (!b.tun_builder_set_layer(3)) return refuse("tun_builder_set_layer");
    if (!b.tun_builder_set_remote_address(plan.remoteAddress, false)) return refuse("tun_builder_set_remote_address");
    for (auto& a : plan.addresses)
        if (!b.tun_builder_add_address(a.address, a.prefixLength, a.gateway, a.ipv6, a.net30))
            return refuse("tun_builder_add_address");
    // With no reroute, or with neither family chosen, reroute_gw is skipped rather than treated as
    // a refusal.
    if (plan.reroute && (plan.rerouteIPv4 || plan.rerouteIPv6) &&
        !b.tun_builder_reroute_gw(plan.rerouteIPv4, plan.rerouteIPv6, plan.rerouteFlags))
        return refuse("tun_builder_reroute_gw");
    for (auto& r : plan.routes)
        if (!b.tun_builder_add_route(r.address, r.prefixLength, r.metric, r.ipv6))
            return refuse("tun_builder_add_route");
    // DNS options are sent only when there is at least one server or search domain.
    if (!plan.dns.servers.empty() || !plan.dns.search_domains.empty())
        if (!b.tun_builder_set_dns_options(plan.dns)) return refuse("tun_builder_set_dns_options");
    if (!b.tun_builder_set_mtu(plan.mtu)) return refuse("tun_builder_set_mtu");
    if (!b.tun_builder_set_session_name(plan.sessionName)) return refuse("tun_builder_set_session_name");
    int fd = b.tun_builder_establish();
    if (fd < 0) return refuse("tun_builder_establish");
    b.tun_builder_persist();  // this core never keeps a tunnel across sessions, whatever the answer
    return fd;
}

}  // namespace openvpn
