// The local gate every AWS request passes before it leaves the application: the current update
// scope, or the fixed setup allow-list with its per-service rules (the recovery target's checks,
// the API-id form, the stack lookups, the installer stack). A refused request throws its
// KelvoError sentence and nothing is sent.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelvo {

struct BackendUpdateScope;
struct RecoveryTarget;

struct AWSCallGate {
    // "service:action", in order.
    static const std::array<std::string_view, 9>& setupAllowList();

    // Throws KelvoError with the refusal's sentence; returns when the request may go.
    static void check(const std::string& service, const std::string& action, const nlohmann::ordered_json& parameters,
                      const BackendUpdateScope* updateScope, const RecoveryTarget* recoveryTarget,
                      const std::string& recoveryRequest);

    // A stack name of an installation: "BrindleVPN", "BrindleVPN-…", "Kelvo…" or an installer stack
    // "BrindleVPNInstaller-" with 12 lowercase hex digits.
    static bool isInstallationStackName(std::string_view name);
};

}  // namespace kelvo
