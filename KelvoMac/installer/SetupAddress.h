// The addresses the installer accepts from AWS and from the installer worker: the worker's base
// URL (stack output "SetupURL") on the Lambda function-URL domain, and the installation's pairing
// page on the control API's domain. Both are https, a single lowercase label of letters and
// digits before the domain (matched exactly), no user, password, port, query or fragment, and an
// empty path or "/".
#pragma once

#include <optional>
#include <string_view>

#include "Platform/core/URL.h"

namespace kelvo {

// The worker's base URL under the Bundle value KelvoInstallerWorkerHostSuffix.
std::optional<URL> installerWorkerURL(std::string_view text);
// The pairing page under the control API's host suffix (KelvoControlAPIDomainSuffix).
std::optional<URL> installationPairingPage(std::string_view text);

}  // namespace kelvo
