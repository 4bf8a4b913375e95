// The model's pairing operations that need no backend: which proposals are offered, links routed
// to the installer, forgetting the device, dropping an enrollment and restoring a deployment.
#include <gtest/gtest.h>

#include "KelvoCore/KelvoSigning.h"
#include "KelvoMac/installer/NativeInstaller.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "Platform/core/Bundle.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Errors.h"
#include "tests/KelvoMac/api/ApiTestSupport.h"
#include "tests/KelvoMac/pairing/TestDevice.h"

namespace kelvo {
namespace {

using apitest::await;
using apitest::failureText;

const std::string installationId = "4f1c2a7be0d94a6c8b3e5d7f9a1c3e5b";
const std::string windowId = "0b6f5f0e-3c1d-4e5f-9a7b-1c2d3e4f5a6b";

DeploymentConfiguration deployment() {
    return DeploymentConfiguration(*URL::parse("https://kf7ctl0api.execute-api.us-west-2.amazonaws.com"), "us-west-2",
                                   installationId, "123456789012");
}

PairingInvitation invitation(double now) {
    return PairingInvitation("kelvo-pairing", 1, deployment().apiURL,
                             *URL::parse("https://kf7pairing.execute-api.us-west-2.amazonaws.com"), installationId,
                             "123456789012", "us-west-2", windowId, now + 600);
}

PhoneProposal proposal(const std::string& id, const std::string& keyId, std::optional<std::string> code = {}) {
    return PhoneProposal{id, keyId, code.value_or(KelvoSigning::verificationCode(installationId, windowId, keyId)),
                         "Phone " + id};
}

PairingWindowStatus window(std::vector<PhoneProposal> proposals, std::string state = "open",
                           std::optional<std::string> method = "device") {
    return PairingWindowStatus{std::move(state), std::move(method), windowId,
                               std::nullopt,     std::nullopt,      std::move(proposals)};
}

class PairingModelTest : public ::testing::Test {
protected:
    std::unique_ptr<AppModel> makeModel(std::vector<std::string> arguments = {}) {
        return device.makeModel(
            scheduler, [this]() -> const BackendPolicyOutcome& { return policy; }, std::move(arguments));
    }
    std::vector<std::string> offeredIds(const AppModel& model) {
        std::vector<std::string> ids;
        for (const auto& p : model.pendingPhoneProposals()) ids.push_back(p.proposalId);
        return ids;
    }
    void pair() {
        device.defaults->setData("deployment-v1", toBytes(deployment().encode()));
        DeviceAuth(deployment(), scheduler.clock(), device.keychain)
            .storeSigningKey(crypto::P256PrivateKey::generate().raw());
    }

    VirtualSleepScheduler scheduler;
    BackendPolicyOutcome policy;
    pairingtest::TestDevice device;
};

TEST_F(PairingModelTest, ProposalsAreOfferedOnlyFromAnOpenWindowApprovedByDevice) {
    auto model = makeModel();
    const auto a = proposal("a", std::string(64, 'a'));
    const auto b = proposal("b", std::string(64, 'b'));
    struct Case {
        const char* name;
        std::optional<PairingWindowStatus> window;
        std::vector<std::string> offered;
    };
    const std::vector<Case> cases = {
        {"no window", std::nullopt, {}},
        {"open", window({a, b}), {"a", "b"}},
        {"opening", window({a, b}, "opening"), {}},
        {"closed", window({a, b}, "closed"), {}},
        {"no method", window({a, b}, "open", std::nullopt), {}},
        {"other method", window({a, b}, "open", "aws"), {}},
        {"no proposals", PairingWindowStatus{"open", "device", windowId, {}, {}, std::nullopt}, {}},
    };
    for (const auto& c : cases) {
        model->setPairingWindow(c.window);
        EXPECT_EQ(offeredIds(*model), c.offered) << c.name;
    }

    // A key that already belongs to a paired device is not offered again.
    model->setPairingWindow(window({a, b}));
    model->setDevices({PairedDevice{std::string(64, 'b'), "Phone", false, 1.0}});
    EXPECT_EQ(offeredIds(*model), std::vector<std::string>{"a"});
}

TEST_F(PairingModelTest, AProposalWhoseCodeIsNotMadeFromItsKeyIsNeverOffered) {
    pair();
    auto model = makeModel();
    ASSERT_EQ(model->configuration(), deployment());
    const auto honest = proposal("honest", std::string(64, 'c'));
    // The code of another key: a person comparing it would admit a key they never saw.
    const auto forged =
        proposal("forged", std::string(64, 'd'), KelvoSigning::verificationCode(installationId, windowId, "e"));
    model->setPairingWindow(window({forged, honest}));
    EXPECT_EQ(offeredIds(*model), std::vector<std::string>{"honest"});
    EXPECT_EQ(model->nextPairingApproval(), honest);

    // Without the installation's identity the code cannot be recomputed and is shown as listed.
    auto unidentified = makeModel();
    unidentified->setConfiguration(DeploymentConfiguration(deployment().apiURL, "us-west-2"));
    unidentified->setPairingWindow(window({forged, honest}));
    EXPECT_EQ(offeredIds(*unidentified), (std::vector<std::string>{"forged", "honest"}));
}

TEST_F(PairingModelTest, TheNextApprovalPrefersTheRequestedProposalWhileItIsPending) {
    auto model = makeModel();
    const auto a = proposal("a", std::string(64, 'a'));
    const auto b = proposal("b", std::string(64, 'b'));
    model->setPairingWindow(window({a, b}));
    EXPECT_EQ(model->nextPairingApproval(), a);
    EXPECT_EQ(model->nextPairingApproval(), a);  // reading it records nothing

    model->setNotifiedPairingProposals({"a"});
    EXPECT_EQ(model->nextPairingApproval(), b);
    model->setRequestedPairingApproval(a);
    EXPECT_EQ(model->nextPairingApproval(), a);  // asked for again, though already shown

    // A request for a key the window does not list falls back to the first one not yet shown.
    model->setRequestedPairingApproval(proposal("a", std::string(64, 'f')));
    EXPECT_EQ(model->nextPairingApproval(), b);
    model->setNotifiedPairingProposals({"a", "b"});
    EXPECT_EQ(model->nextPairingApproval(), std::nullopt);
}

TEST_F(PairingModelTest, SetupLinksGoToTheInstallerAndNothingIsRedeemedDuringAConnection) {
    Bundle::setMain(Bundle("test", "1.0.0", "1", {{"KelvoSetupOrigin", "https://setup.brindlevpn.example"}}));
    auto model = makeModel();
    // Any host but "pair" of the application's scheme is a setup link, malformed or not.
    EXPECT_EQ(failureText(model->redeemSetupLink("brindlevpn://install?v=1")), "Scan a setup code from Brindle VPN.");
    EXPECT_EQ(failureText(model->redeemSetupLink("brindlevpn://elsewhere")), "Scan a setup code from Brindle VPN.");
    EXPECT_FALSE(model->installer()->record());
    const std::string code(43, 'A');
    // A well-formed link reaches the installer, which parks a record for its code and redeems it
    // (here no setup service answers, so the transport's failure comes back unchanged).
    EXPECT_EQ(failureText(model->redeemSetupLink(
                  "brindlevpn://install?v=1&origin=https://setup.brindlevpn.example&code=" + code)),
              "<other error: A server with the specified host name could not be found.>");
    const auto parked = device.item("native-install-v1-pending");
    ASSERT_TRUE(parked);
    EXPECT_NE(toString(*parked).find(code), std::string::npos);
    EXPECT_FALSE(model->installer()->record());
    // A pairing link of the same scheme is never the installer's.
    auto expired = invitation(scheduler.clock().now());
    expired.expiresAt = scheduler.clock().now();
    EXPECT_EQ(failureText(model->redeemSetupLink("brindlevpn://pair?payload=" + percentEncode(expired.encode()))),
              "This setup code has expired or uses an unsupported version. Reopen pairing in AWS.");
    Bundle::setMain(Bundle("test", "1.0.0", "1", {}));

    auto busy = makeModel();
    busy->setCommand("starting");
    EXPECT_EQ(failureText(busy->redeemSetupLink("brindlevpn://install?v=1")), "Stop the server before pairing.");
    EXPECT_EQ(failureText(busy->redeemSetupLink(invitation(scheduler.clock().now()).encode())),
              "Stop the server before pairing.");
    EXPECT_FALSE(busy->installer()->record());
}

TEST_F(PairingModelTest, PreviewModeEnrollsWithoutTheKeychainOrTheNetwork) {
    auto model = makeModel({"--uitesting"});
    await(model->redeemSetupLink(invitation(scheduler.clock().now()).encode()));
    ASSERT_TRUE(model->pendingEnrollment());
    EXPECT_EQ(model->pendingEnrollment()->invitation, invitation(scheduler.clock().now()));
    EXPECT_EQ(model->pendingEnrollment()->pendingPublicKey().size(), 64u);
    EXPECT_EQ(std::static_pointer_cast<MemoryKeychain>(device.keychain)->itemCount(), 0u);
    await(model->refreshPairing());
    EXPECT_FALSE(model->checkingPairing());
    EXPECT_TRUE(model->pendingEnrollment());
}

TEST_F(PairingModelTest, ForgettingTheDeviceKeepsTheDeploymentAndResetsThePairingState) {
    pair();
    auto model = makeModel();
    ASSERT_TRUE(model->isPaired());
    const auto client = model->client();
    device.keychain->add("openvpn-credentials", toBytes("{}"));
    device.keychain->add("pending-enrollment-v1", toBytes("{}"));

    // Not while anything runs.
    model->setPendingStart(true);
    model->forgetDevice();
    EXPECT_EQ(model->message(), "Disconnect before forgetting this device.");
    EXPECT_TRUE(model->isPaired());
    model->setPendingStart(false);

    model->setDevices({PairedDevice{std::string(64, 'a'), "Phone", false, 1.0}});
    model->setNotifiedPairingProposals({"a"});
    model->setPairingWindow(window({}));
    model->setShowSettings(true);
    model->forgetDevice();
    EXPECT_FALSE(model->isPaired());
    EXPECT_EQ(model->configuration(), deployment());
    EXPECT_EQ(model->client(), client);
    EXPECT_TRUE(device.defaults->contains("deployment-v1"));
    EXPECT_TRUE(model->devices().empty());
    EXPECT_TRUE(model->notifiedPairingProposals().empty());
    EXPECT_EQ(model->pairingWindow(), std::nullopt);
    EXPECT_FALSE(model->showSettings());
    EXPECT_EQ(model->message(), std::nullopt);
    EXPECT_EQ(device.item("openvpn-credentials"), std::nullopt);
    EXPECT_EQ(device.item("pending-enrollment-v1"), std::nullopt);
    EXPECT_FALSE(DeviceAuth(deployment(), scheduler.clock(), device.keychain).hasCredentials());

    // Items already gone are no failure; a keychain that cannot delete leaves the model as it is.
    model->forgetDevice();
    EXPECT_EQ(model->message(), std::nullopt);
    model->setDevices({PairedDevice{std::string(64, 'a'), "Phone", false, 1.0}});
    std::static_pointer_cast<MemoryKeychain>(device.keychain)->failWith(keychain::notAvailable);
    model->forgetDevice();
    EXPECT_EQ(model->message(), "Could not remove credentials from the Keychain.");
    EXPECT_EQ(model->devices().size(), 1u);
}

TEST_F(PairingModelTest, DiscardingTheEnrollmentDeletesItsRecordUnlessTheKeychainFails) {
    auto model = makeModel();
    const PendingEnrollment pending{invitation(scheduler.clock().now()), "id", Bytes(32, 1)};
    device.keychain->add("pending-enrollment-v1", toBytes(pending.encode()));
    model->setPendingEnrollment(pending);
    std::static_pointer_cast<MemoryKeychain>(device.keychain)->failWith(keychain::interactionNotAllowed);
    model->discardPendingEnrollment();
    EXPECT_EQ(model->pairingNotice(), "Could not remove credentials from the Keychain.");
    EXPECT_EQ(model->pendingEnrollment(), pending);

    std::static_pointer_cast<MemoryKeychain>(device.keychain)->failWith(keychain::success);
    model->discardPendingEnrollment();
    EXPECT_EQ(model->pendingEnrollment(), std::nullopt);
    EXPECT_EQ(model->pairingNotice(), std::nullopt);
    EXPECT_EQ(device.item("pending-enrollment-v1"), std::nullopt);
    model->discardPendingEnrollment();  // already gone
    EXPECT_EQ(model->pairingNotice(), std::nullopt);
}

TEST_F(PairingModelTest, RestoringUsesOnlyAStoredDeploymentThatPassesItsChecks) {
    auto model = makeModel();
    const auto bundled =
        DeploymentConfiguration(*URL::parse("https://kf7bundled.execute-api.us-west-2.amazonaws.com"), "us-west-2");
    model->setConfiguration(bundled);
    model->setPendingEnrollment(PendingEnrollment{invitation(scheduler.clock().now()), "id", Bytes(32, 1)});
    model->setPairingNotice("Waiting.");

    // Nothing stored: the configuration stays.
    await(model->restoreDeployment());
    EXPECT_EQ(model->configuration(), bundled);
    EXPECT_EQ(model->pendingEnrollment(), std::nullopt);
    EXPECT_EQ(model->pairingNotice(), std::nullopt);

    // Stored but failing its checks (a host outside the control API's domain): not used, not lost.
    auto foreign = deployment();
    foreign.apiURL = *URL::parse("https://attacker.example");
    device.defaults->setData("deployment-v1", toBytes(foreign.encode()));
    await(model->restoreDeployment());
    EXPECT_EQ(model->configuration(), std::nullopt);
    EXPECT_EQ(model->client(), nullptr);
    EXPECT_TRUE(device.defaults->contains("deployment-v1"));

    device.defaults->setData("deployment-v1", toBytes("not json"));
    model->setConfiguration(bundled);
    await(model->restoreDeployment());
    EXPECT_EQ(model->configuration(), std::nullopt);

    device.defaults->setData("deployment-v1", toBytes(deployment().encode()));
    model->setWantsConnection(true);
    await(model->restoreDeployment());
    EXPECT_EQ(model->configuration(), deployment());
    EXPECT_NE(std::dynamic_pointer_cast<AWSControlClient>(model->client()), nullptr);
    EXPECT_FALSE(model->wantsConnection());
}

}  // namespace
}  // namespace kelvo
