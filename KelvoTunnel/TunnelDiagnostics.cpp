#include "KelvoTunnel/TunnelDiagnostics.h"

namespace kelvo {

TunnelDiagnostics::TunnelDiagnostics(std::shared_ptr<const tunnel::StateDirectory> state, std::int64_t limit)
    : state_(std::move(state)), limit_(limit) {}

ConnectionDiagnostics& TunnelDiagnostics::of(uid_t owner) {
    std::lock_guard guard(mutex_);
    auto& recorder = recorders_[owner];
    if (!recorder)
        recorder = std::make_unique<ConnectionDiagnostics>(state_->descriptor(), state_->path(),
                                                           std::filesystem::path("diagnostics") / std::to_string(owner),
                                                           "tunnel", limit_);
    return *recorder;
}

std::vector<std::string> TunnelDiagnostics::lines(uid_t owner, int generation) {
    return of(owner).readLines("tunnel", generation);
}

}  // namespace kelvo
