/*
 * Builds a configuration from a profile only after CRKClient::validateConfiguration accepts it,
 * and otherwise throws the error that validation reported.
 */
#include "Packages/Carrack/OpenVPNConfiguration.h"

namespace kelvo::carrack {

OpenVPNConfiguration::OpenVPNConfiguration(std::string profile, const CRKClient::EngineFactory& engines) {
    std::optional<tunnel::TunnelError> error;
    if (!CRKClient::validateConfiguration(profile, error, engines)) throw *error;
    profile_ = std::move(profile);
}

}  // namespace kelvo::carrack
