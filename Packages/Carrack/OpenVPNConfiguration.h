// A profile the engine has accepted. It exists only after validation passed.
#pragma once

#include <string>

#include "Packages/Carrack/CRKClient.h"

namespace kelvo::carrack {

class OpenVPNConfiguration {
public:
    // Throws tunnel::TunnelError (domain "Carrack", code 1 or 2) when the engine refuses it.
    explicit OpenVPNConfiguration(std::string profile, const CRKClient::EngineFactory& engines = {});

    const std::string& profile() const { return profile_; }

private:
    std::string profile_;
};

}  // namespace kelvo::carrack
