#include "tests/KelvoMac/pairing/PairingFlowFixture.h"

#include "KelvoCore/KelvoSigning.h"
#include "KelvoMac/pairing/Enrollment.h"
#include "Platform/core/Json.h"

#include <nlohmann/json.hpp>

namespace kelvo::pairingtest {

void PairingFlowFixture::SetUp() {
    ControlClientFixture::SetUp();
    approverDevice.name = "Approver";
    approverDevice.defaults->setData("deployment-v1", toBytes(configuration->encode()));
    DeviceAuth(*configuration, scheduler.clock(), approverDevice.keychain).storeSigningKey(deviceKey.raw());
    approver = makeModel(approverDevice);
    if (!newcomerDevice) newcomerDevice = std::make_unique<TestDevice>();
    newcomer = makeModel(*newcomerDevice);
}

void PairingFlowFixture::TearDown() {
    for (auto* model : {approver.get(), newcomer.get()})
        if (model && model->client()) model->client()->stopLiveUpdates();
    approver.reset();
    newcomer.reset();
    ControlClientFixture::TearDown();
}

std::unique_ptr<AppModel> PairingFlowFixture::makeModel(TestDevice& device, std::vector<std::string> arguments) {
    return device.makeModel(
        scheduler, [this]() -> const BackendPolicyOutcome& { return policy; }, std::move(arguments));
}

void PairingFlowFixture::openWindow() {
    ASSERT_TRUE(approver->isPaired());
    run(approver->openPairingWindow());
    ASSERT_TRUE(approver->pairingWindow()) << approver->pairingNotice().value_or("");
    ASSERT_EQ(approver->pairingWindow()->state, "open");
}

std::string PairingFlowFixture::invitationJSON() {
    return approver->pairingWindow()->pairingPayload(approver->configuration(), scheduler.clock().now()).encode();
}

std::string PairingFlowFixture::pairingLink() {
    return "brindlevpn://pair?payload=" + percentEncode(invitationJSON());
}

std::string PairingFlowFixture::installationURL() const {
    return backend->pairingURL().toStdString();
}

void PairingFlowFixture::enrollAndApprove(const std::string& text) {
    auto& device = *newcomerDevice;
    run(newcomer->redeemSetupLink(text));
    ASSERT_TRUE(newcomer->pendingEnrollment());
    EXPECT_EQ(newcomer->pairingNotice(), std::nullopt);
    const auto pending = *newcomer->pendingEnrollment();
    ASSERT_TRUE(device.item(Enrollment::pendingAccount));
    const auto proposals = received("POST", "/api/proposals");
    ASSERT_EQ(proposals.size(), 1);
    EXPECT_EQ(json::parse(proposals.front().body.toStdString())["name"], device.name);

    // Waiting: the check finds no approval yet and changes nothing.
    run(newcomer->refreshPairing());
    EXPECT_EQ(newcomer->pendingEnrollment(), pending);
    EXPECT_EQ(newcomer->configuration(), std::nullopt);

    // The approver's next check re-reads its window and offers the proposal with the code the
    // newcomer shows.
    run(approver->refreshPairing());
    const auto offered = approver->nextPairingApproval();
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->keyId, pending.pendingPublicKey());
    EXPECT_EQ(offered->verificationCode,
              KelvoSigning::verificationCode(pending.invitation.installationId, pending.invitation.windowId,
                                             pending.pendingPublicKey()));
    EXPECT_EQ(offered->displayName(), device.name);
    run(approver->approvePhoneProposal(*offered));
    EXPECT_EQ(approver->pairingNotice(), "Device added.");
    EXPECT_EQ(approver->pairingWindow(), std::nullopt);
    EXPECT_EQ(approver->devices().size(), 2u);

    // The newcomer's next check finds the approval and switches to the installation.
    run(newcomer->refreshPairing());
    EXPECT_EQ(newcomer->pendingEnrollment(), std::nullopt);
    EXPECT_EQ(newcomer->configuration(), pending.invitation.configuration());
    EXPECT_TRUE(newcomer->isPaired());
    EXPECT_EQ(newcomer->message(), "Paired. Ready to connect.");
    EXPECT_TRUE(newcomer->messageIsSuccess());
    EXPECT_FALSE(newcomer->wantsConnection());
    EXPECT_FALSE(newcomer->checkingPairing());
    EXPECT_EQ(device.defaults->data("deployment-v1"), toBytes(pending.invitation.configuration().encode()));
    EXPECT_EQ(device.item(Enrollment::pendingAccount), std::nullopt);
    const DeviceAuth newAuth(*newcomer->configuration(), scheduler.clock(), device.keychain);
    EXPECT_EQ(device.item(newAuth.credentialAccount() + "-signing"), pending.privateKey);

    // The approved key signs control requests the installation accepts.
    auto newClient = std::dynamic_pointer_cast<AWSControlClient>(newcomer->client());
    ASSERT_TRUE(newClient);
    const auto devices = run(newClient->listDevices());
    EXPECT_EQ(devices.size(), 2u);
    EXPECT_TRUE(installation().isPaired(pending.pendingPublicKey()));
}

}  // namespace kelvo::pairingtest
