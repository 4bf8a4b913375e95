// Profile validation through the real client core: the project's fixed profile passes; profiles
// that would need a user name and password, or an external key, do not.
#include <gtest/gtest.h>

#include "Packages/Carrack/OpenVPNConfiguration.h"
#include "tests/Packages/OpenVPNClientCore/TestPki.h"

using namespace kelvo;
using kelvo::carrack::OpenVPNConfiguration;
using kelvo::tunnel::TunnelError;

namespace {

std::optional<TunnelError> validate(const std::string& profile) {
    try {
        OpenVPNConfiguration configuration(profile);
        EXPECT_EQ(configuration.profile(), profile);
        return std::nullopt;
    } catch (const TunnelError& error) {
        return error;
    }
}

TEST(CoreValidation, TheFixedProfilePassesAndProfilesNeedingMoreFail) {
    const std::string pki = openvpn::testing::testPki("rsa");
    const std::string profile = openvpn::testing::fixedProfileFrom(pki, "192.0.2.1");
    const TunnelError invalid("Carrack", 2, "Invalid VPN profile. Reconnect.");

    EXPECT_EQ(validate(profile), std::nullopt);
    EXPECT_EQ(validate(profile + "auth-user-pass\n"), invalid);
    EXPECT_EQ(validate("client\ndev tun\nremote 192.0.2.1 1194\n"), invalid);  // no key material
    EXPECT_EQ(validate("this is not a profile\n"), invalid);
    EXPECT_EQ(validate(""), TunnelError("Carrack", 1, "Can’t connect to the VPN. Try again."));
}

}  // namespace
