// DNS through resolvconf: a record of the service's own, named after the TUN device so
// resolvconf's interface order ranks it with other tunnels.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/tunnel/linux/DnsConfigurator.h"

namespace kelvo::tunnel::linuxnet {

class ResolvconfDns final : public DnsConfigurator {
public:
    explicit ResolvconfDns(DnsPlaces places) : places_(std::move(places)) {}
    ~ResolvconfDns() override { revert(); }

    void apply(const DnsRequest& request) override;
    void revert() noexcept override;

private:
    DnsPlaces places_;
    std::optional<std::uint64_t> journalId_;
    std::string record_;
};

// The undo of a journalled record, also used by the replay at start; false when it must be tried
// again later. A record that no resolvconf on the machine can remove any more (it is gone, or
// systemd-resolved's stand-in took its place) counts as removed, with a notice.
bool removeResolvconfRecord(const std::filesystem::path& program, const std::string& record) noexcept;

}  // namespace kelvo::tunnel::linuxnet
