// Every server snapshot the model receives passes here before anything reads it.
#include <charconv>
#include <cstdio>

#include "KelvoMac/connection/AppModel.h"

namespace kelvo {

std::string AppModel::durationText(std::chrono::nanoseconds duration) {
    double seconds = std::chrono::duration<double>(duration).count();
    char buffer[64];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds).ptr;
    return std::string(buffer, end) + " seconds";
}

void AppModel::writeTimingLine(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void AppModel::applySessionSnapshot(ServerSession snapshot, bool complete) {
    if (session_.revision && snapshot.revision && *snapshot.revision < *session_.revision) return;
    if (startupBegan_ && snapshot.serverState != session_.serverState)
        writeTimingLine("VPN_STARTUP_STAGE stage=" + std::string(rawValue(snapshot.serverState)) +
                        " duration=" + durationText(clock().continuous() - *startupBegan_));
    if (!complete && !snapshot.backend) snapshot.backend = session_.backend;
    const bool ended = snapshot.serverState == ServerState::stopped || snapshot.serverState == ServerState::deleted;
    const bool onWithoutThisDevice = snapshot.desired == "on" && snapshot.joined == false;
    const bool followRegion = snapshot.desired == "on" && snapshot.joined != false;
    auto region = snapshot.region;
    setSession(std::move(snapshot));
    if (ended || onWithoutThisDevice) setCancellingStartup(false);
    if (followRegion && !pendingStart_ && !hasPendingLocationSelection_) setSelectedRegion(std::move(region));
}

}  // namespace kelvo
