// Access recovery from the AWS sign-in to this device paired again, in owner and stack mode,
// resumed after a quit at every save point, and its failures.
#include <gtest/gtest.h>

#include "KelvoMac/api/DeviceAuth.h"
#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/pairing/Enrollment.h"
#include "tests/KelvoMac/recovery/RecoveryFixture.h"

namespace kelvo::recoverytest {
namespace {

// Each test runs once per mode, against an owner-function installation and against a stack-mode
// installation; the instantiation at the end names the runs "owner" and "stack".
class RecoveryFlowTest : public RecoveryFixture, public ::testing::WithParamInterface<RecoveryFixture::Mode> {
protected:
    bool recordStored() const {
        // Looks up the stored item under AWSRecovery::recordAccount rather than the recovery's
        // in-memory record, so a test can tell what a relaunch would find.
        return keychain->inner.copyMatching(AWSRecovery::recordAccount).status == keychain::success;
    }
    std::optional<Bytes> storedSigningKey() {
        // Built from the same API URL, region, installation id and account as the fixture's
        // installation, so it reads whatever signing key the recovery left in the shared keychain.
        const DeviceAuth auth(DeploymentConfiguration(*URL::parse(backend->apiURL().toStdString()), "us-west-2",
                                                      installationIdFor(kTag), kAccount),
                              scheduler.clock(), keychain);
        return apitest::await(auth.signingKeyAsync({}));
    }
    // This device is paired with the installation's own key, the phone stays paired, the AWS
    // sign-in is revoked and nothing of the recovery is left.
    void expectRestored(const Bytes& key) {
        EXPECT_TRUE(recovery->complete());
        EXPECT_TRUE(recovery->active());
        EXPECT_EQ(recovery->title(), "Access restored");
        EXPECT_EQ(recovery->error(), std::nullopt);
        EXPECT_FALSE(recovery->record());
        EXPECT_FALSE(recordStored());
        EXPECT_EQ(storedSigningKey(), key);
        const auto deployment = defaults->data(Enrollment::deploymentKey);
        ASSERT_TRUE(deployment);
        EXPECT_EQ(DeploymentConfiguration::decode(std::string(deployment->begin(), deployment->end())).installationId,
                  installationIdFor(kTag));
        EXPECT_TRUE(backend->installation().isPaired(phoneKeyId));
        // The installation knows a device by the SHA-256 hex of its X9.63 public key, derived here
        // from the 32-byte raw private key the recovery generated.
        EXPECT_TRUE(backend->installation().isPaired(
            crypto::sha256Hex(crypto::P256PrivateKey::fromRaw(key).publicKey().x963())));
        ASSERT_EQ(backend->installation().revokedRecoverySignIns().size(), 1u);
        // Exactly one sign-in is revoked at the installation, and the second element of that entry
        // is the refresh token the test expects from the fixture's sign-in.
        EXPECT_EQ(backend->installation().revokedRecoverySignIns()[0].second, "aorA-refresh-1");
        EXPECT_FALSE(Enrollment::loadPendingEnrollment({&scheduler, keychain, defaults.get(), {}}));
        EXPECT_FALSE(recovery->busy());
    }
};

TEST_P(RecoveryFlowTest, RestoresAccessFromTheSignInToThisDevicePaired) {
    putInstallation(GetParam());
    // Discovery alone already stores a record holding a 32-byte key and an id, before any target
    // is chosen.
    run(recovery->discover(signIn()));
    ASSERT_EQ(recovery->targets().size(), 1u) << recovery->error().value_or("");
    EXPECT_EQ(recovery->title(), "Recover your VPN");
    ASSERT_TRUE(recovery->record());
    const auto key = recovery->record()->key;
    const auto id = recovery->record()->id;
    EXPECT_EQ(key.size(), 32u);

    run(recovery->choose(recovery->targets().front()));
    expectRestored(key);
    EXPECT_EQ(signIns, 1);
    // Owner mode reaches the installation through two Lambda invocations, the first carrying
    // OpenWindow, and creates no stack. Stack mode makes no invocation, deletes one stack and
    // creates two, whose ClientRequestTokens are the record id with "-pair" and "-approve", so a
    // repeated CreateStack after a quit is matched to the first request.
    if (GetParam() == Mode::owner) {
        const auto invocations = account->calls("lambda", "Invoke");
        ASSERT_EQ(invocations.size(), 2u);
        EXPECT_NE(invocations[0].params["Payload"].get<std::string>().find("OpenWindow"), std::string::npos);
        EXPECT_TRUE(account->calls("cloudformation", "CreateStack").empty());
    } else {
        EXPECT_TRUE(account->calls("lambda", "Invoke").empty());
        EXPECT_EQ(account->calls("cloudformation", "DeleteStack").size(), 1u);
        const auto created = account->calls("cloudformation", "CreateStack");
        ASSERT_EQ(created.size(), 2u);
        EXPECT_EQ(created[0].params["ClientRequestToken"], id + "-pair");
        EXPECT_EQ(created[1].params["StackName"], "KelvoApprove-BrindleVPN-" + id);
        EXPECT_EQ(created[1].params["ClientRequestToken"], id + "-approve");
    }
}

TEST_P(RecoveryFlowTest, ResumesAfterAQuitAtEverySavePoint) {
    putInstallation(GetParam());
    // The pairing stack reports CREATE_IN_PROGRESS for two polls, so the run also passes through
    // the save points of the waiting.
    pairingStackDelay = 2;
    // A clean run counts the saves; then each run quits at one of them and a relaunch resumes.
    keychain->failAtSave = 1000;
    drive(*recovery);
    ASSERT_TRUE(recovery->complete()) << recovery->error().value_or("");
    const int saves = keychain->saves;
    ASSERT_GE(saves, 6);

    for (int quitAt = 1; quitAt <= saves; ++quitAt) {
        SCOPED_TRACE("quit at save " + std::to_string(quitAt));
        // TearDown runs before the keychain and defaults are replaced; SetUp then builds a fresh
        // account and recovery on them. signIns is reset so the bound below counts only this quit
        // point.
        TearDown();
        keychain = std::make_shared<SaveFailingKeychain>();
        defaults = std::make_shared<MemoryUserDefaults>();
        signIns = 0;
        SetUp();
        putInstallation(GetParam());
        pairingStackDelay = 2;
        keychain->failAtSave = quitAt;
        drive(*recovery);
        ASSERT_FALSE(recovery->complete());
        ASSERT_TRUE(recovery->error());

        // The relaunched recovery sees only what the keychain kept. With failAtSave at 0, every
        // later save goes through.
        recovery = relaunch();
        keychain->failAtSave = 0;
        // Each drive finishes one step, so a quit before a target was chosen needs discovery and
        // then the restore; three drives bound the loop.
        for (int step = 0; step < 3 && !recovery->complete(); ++step) drive(*recovery);
        ASSERT_TRUE(recovery->complete()) << recovery->error().value_or("");
        ASSERT_TRUE(recovery->record() == std::nullopt);
        EXPECT_FALSE(recordStored());
        EXPECT_TRUE(backend->installation().isPaired(phoneKeyId));
        // One sign-in before the quit and at most one more after the relaunch.
        EXPECT_LE(signIns, 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RecoveryFlowTest,
                         ::testing::Values(RecoveryFixture::Mode::owner, RecoveryFixture::Mode::stack),
                         [](const auto& mode) {
                             // The suffix of each parameterised test name.
                             return mode.param == RecoveryFixture::Mode::owner ? "owner" : "stack";
                         });

}  // namespace
}  // namespace kelvo::recoverytest
