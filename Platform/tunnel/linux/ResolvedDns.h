// DNS through systemd-resolved's D-Bus interface: the tunnel link gets its servers, the routing
// domain "~." (every name) and the default route for lookups. resolved forgets it all when the
// link goes, so nothing is journalled.
#pragma once

#include "Platform/tunnel/linux/DnsConfigurator.h"

namespace kelvo::tunnel::linuxnet {

class ResolvedDns final : public DnsConfigurator {
public:
    ~ResolvedDns() override;
    void apply(const DnsRequest& request) override;
    void revert() noexcept override;

private:
    int interfaceIndex_ = 0;
};

// Whether org.freedesktop.resolve1 has an owner on the system bus.
bool systemdResolvedRunning();

}  // namespace kelvo::tunnel::linuxnet
