// Two devices and the fake installation: an approver already paired with it and a newcomer that
// joins through the model's pairing operations, both on the fixture's virtual clock.
#pragma once

#include <memory>
#include <string>

#include "tests/KelvoMac/api/ControlClientFixture.h"
#include "tests/KelvoMac/pairing/TestDevice.h"

namespace kelvo::pairingtest {

class PairingFlowFixture : public apitest::ControlClientFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<AppModel> makeModel(TestDevice& device, std::vector<std::string> arguments = {});
    // The approver's model with a pairing window open.
    void openWindow();
    // The invitation of the open window as raw JSON, as a pairing link and as the installation's URL.
    std::string invitationJSON();
    std::string pairingLink();
    std::string installationURL() const;

    // The whole road: the newcomer redeems the text, waits, is approved by the approver's model,
    // stores its deployment and key, and signs a control request with the key.
    void enrollAndApprove(const std::string& text);

    TestDevice approverDevice;
    std::unique_ptr<TestDevice> newcomerDevice;
    std::unique_ptr<AppModel> approver;
    std::unique_ptr<AppModel> newcomer;
};

}  // namespace kelvo::pairingtest
