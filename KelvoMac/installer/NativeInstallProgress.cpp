#include "KelvoMac/installer/NativeInstallProgress.h"

namespace kelvo {

std::optional<NativeInstallProgress> nativeInstallProgress(std::string_view phase) {
    if (phase == "RECEIVING") return NativeInstallProgress::handoff;
    if (phase == "DEPLOYING") return NativeInstallProgress::deploying;
    if (phase == "CUTTING_OFF" || phase == "REVOKING") return NativeInstallProgress::securing;
    if (phase == "COMPLETE") return NativeInstallProgress::pairing;
    return std::nullopt;
}

std::string progressTitle(NativeInstallProgress progress) {
    switch (progress) {
        case NativeInstallProgress::preparing: return "Preparing your AWS account…";
        case NativeInstallProgress::handoff: return "Starting your installation…";
        case NativeInstallProgress::deploying: return "Deploying your VPN…";
        case NativeInstallProgress::securing: return "Securing your setup…";
        case NativeInstallProgress::pairing: return "Pairing this device…";
    }
    return {};
}

}  // namespace kelvo
