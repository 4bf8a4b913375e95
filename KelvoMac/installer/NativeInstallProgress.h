// The five steps of an installation's timeline, as the setup screen shows them, and how the
// installer worker's phases map onto them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

enum class NativeInstallProgress { preparing, handoff, deploying, securing, pairing };

// Exact, case-sensitive: "RECEIVING" handoff, "DEPLOYING" deploying, "CUTTING_OFF" and
// "REVOKING" securing, "COMPLETE" pairing; any other text none.
std::optional<NativeInstallProgress> nativeInstallProgress(std::string_view phase);

// The stage title the installer shows while at that step ("Deploying your VPN…").
std::string progressTitle(NativeInstallProgress progress);

}  // namespace kelvo
