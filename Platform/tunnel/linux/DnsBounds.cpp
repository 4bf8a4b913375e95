/*
 * Copies the request, cuts its servers to the bound, and rebuilds its match domains in order,
 * counting them by number and by joined length. It logs one notice only when something was left
 * out.
 */
#include "Platform/tunnel/linux/DnsBounds.h"

#include "Platform/core/Log.h"

namespace kelvo::tunnel::linuxnet {

namespace {

const log::Logger dnsBoundsLog("org.brindlevpn.BrindleVPN.tunnel", "DNS");

}  // namespace

DnsRequest boundedRequest(const DnsRequest& request, const DnsBounds& bounds, const std::string& place) {
    DnsRequest bounded = request;
    if (bounded.servers.size() > bounds.servers) bounded.servers.resize(bounds.servers);
    bounded.matchDomains.clear();
    std::size_t domains = 0, length = 0, pushedDomains = 0;
    bool full = false;
    for (const auto& domain : request.matchDomains) {
        // The empty domain (every domain) is kept and counts against neither bound nor
        // pushedDomains.
        if (domain.empty()) {
            bounded.matchDomains.push_back(domain);
            continue;
        }
        ++pushedDomains;
        const auto needed = length + (domains ? 1 : 0) + domain.size();
        // Once set, full stays set, so a short domain after one that did not fit is dropped too.
        // Lengths: "a.com" needs 5, then "b.org" needs 5+1+5=11.
        full = full || domains == bounds.domains || needed > bounds.domainLength;
        if (full) continue;
        bounded.matchDomains.push_back(domain);
        ++domains;
        length = needed;
    }
    const auto serversLeft = request.servers.size() - bounded.servers.size();
    const auto domainsLeft = pushedDomains - domains;
    if (serversLeft == 0 && domainsLeft == 0) return bounded;
    // One line, however long the push: counts, never the addresses left out.
    std::string message = place + " takes";
    if (serversLeft)
        message += " the first " + std::to_string(bounded.servers.size()) + " of the tunnel's " +
                   std::to_string(request.servers.size()) + " DNS servers (" + std::to_string(serversLeft) +
                   " left out)";
    if (serversLeft && domainsLeft) message += " and";
    if (domainsLeft)
        message += " the first " + std::to_string(domains) + " of its " + std::to_string(pushedDomains) + " domains (" +
                   std::to_string(domainsLeft) + " left out)";
    dnsBoundsLog.notice(message);
    return bounded;
}

}  // namespace kelvo::tunnel::linuxnet
