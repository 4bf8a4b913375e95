// The installation's pairing window as the control API reports it, and the invitation an open
// window gives for the add-device code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "KelvoCore/DeploymentConfiguration.h"
#include "KelvoCore/PairingInvitation.h"
#include "KelvoMac/api/PhoneProposal.h"
#include "Platform/core/URL.h"

namespace kelvo {

struct PairingWindowStatus {
    std::string state;  // "open", "opening", "closed", ...
    std::optional<std::string> approvalMethod;
    std::optional<std::string> windowId;
    std::optional<URL> pageURL;       // base URL of the installation's pairing API
    std::optional<double> expiresAt;  // seconds since 1970
    std::optional<std::vector<PhoneProposal>> proposals;

    // The checked invitation another device scans for this window at `now` (seconds since 1970).
    // Throws KelvoError "This pairing window is no longer open. Choose Add device again." when the
    // window is not open or something needed is missing, else the invitation's own refusals.
    PairingInvitation pairingPayload(const std::optional<DeploymentConfiguration>& configuration, double now) const;

    // Throws json::JsonError; a pageURL that is not URL text fails the whole reading.
    static PairingWindowStatus fromJson(const nlohmann::ordered_json& value, const std::string& path = {});
    static PairingWindowStatus decode(std::string_view text);

    friend bool operator==(const PairingWindowStatus&, const PairingWindowStatus&) = default;
};

}  // namespace kelvo
