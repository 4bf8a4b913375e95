// Makes sure the tunnel service can carry this application's tunnels before the first connect of
// a run: it is installed, running, of this build's version, and this user may use its socket.
// When not, the caller learns what the user has to do. Once a check has passed, later calls
// return at once for the rest of the run. Main thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "Platform/app/CancellationToken.h"
#include "Platform/app/Completion.h"
#include "Platform/app/SleepScheduler.h"

namespace kelvo {

class Bundle;

class MacSystemExtension {
public:
    static constexpr const char* approvalMessage = "Install Brindle VPN’s tunnel service, then connect again.";
    static constexpr const char* notRunningMessage =
        "Brindle VPN’s tunnel service isn’t running. Start it, then connect again.";
    static constexpr const char* notPermittedMessage =
        "Brindle VPN can’t use its tunnel service yet. Log out and back in after installing it, then connect again.";
    static constexpr const char* otherVersionMessage =
        "Brindle VPN’s tunnel service is another version. Install this version’s service, then connect again.";

    // Checks the service at `socketPath` against `bundle` (its version and build number).
    MacSystemExtension(std::filesystem::path socketPath, const Bundle& bundle, SleepScheduler& scheduler);

    // The process's instance: the main Bundle's socket and version, the system scheduler.
    static MacSystemExtension& shared();

    // Returns when the service with this identifier is ready for this build's tunnels. Throws
    // KelvoError with what the user has to do, or the service's error unchanged. A call while a
    // check runs waits for that check.
    QCoro::Task<> activate(std::string identifier, CancellationToken token = {});

    bool activated() const { return activated_; }
    bool pending() const { return pending_ != nullptr; }

private:
    static QCoro::Task<> check(std::filesystem::path socketPath, std::string identifier, std::string version,
                               std::string build, SleepScheduler* scheduler);

    std::filesystem::path socketPath_;
    std::string version_;
    std::string build_;
    SleepScheduler& scheduler_;
    bool activated_ = false;
    std::shared_ptr<Completion<>> pending_;
};

}  // namespace kelvo
