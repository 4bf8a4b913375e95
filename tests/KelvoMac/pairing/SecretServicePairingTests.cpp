// The records enrollment writes, in a real Secret Service: the pending record while the device
// waits, then the device key once approved (run by with-secret-service.sh).
#include <gtest/gtest.h>

#include "Platform/app/SecretServiceKeychain.h"
#include "tests/KelvoMac/pairing/PairingFlowFixture.h"

namespace kelvo::pairingtest {
namespace {

class SecretServicePairingTest : public PairingFlowFixture {
protected:
    void SetUp() override {
        newcomerDevice = std::make_unique<TestDevice>(std::make_shared<SecretServiceKeychain>());
        PairingFlowFixture::SetUp();
    }
};

TEST_F(SecretServicePairingTest, ANewDeviceKeepsItsEnrollmentAndKeyInTheSecretService) {
    openWindow();
    enrollAndApprove(pairingLink());
    // A model started afresh on the same keychain finds the device paired and nothing pending.
    auto relaunched = makeModel(*newcomerDevice);
    EXPECT_TRUE(relaunched->isPaired());
    EXPECT_EQ(relaunched->pendingEnrollment(), std::nullopt);
}

}  // namespace
}  // namespace kelvo::pairingtest
