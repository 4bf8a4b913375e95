// The application model's entry into access recovery.
#include <gtest/gtest.h>

#include "KelvoMac/api/KeychainStore.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "tests/KelvoMac/api/ApiTestSupport.h"
#include "tests/KelvoMac/pairing/TestDevice.h"

namespace kelvo {
namespace {

TEST(RecoveryEntry, StartsDiscoveryOnlyWhileNoStepRunsAndShowsNothingForACancelledSignIn) {
    VirtualSleepScheduler scheduler;
    BackendPolicyOutcome policy;
    pairingtest::TestDevice device;
    auto model = device.makeModel(scheduler, [&]() -> const BackendPolicyOutcome& { return policy; }, {"--uitesting"});
    auto* recovery = model->recovery();

    // While a step runs nothing is reset or started.
    recovery->setBusy(true);
    recovery->setTitle("Choose your VPN");
    apitest::await(model->startAccessRecovery());
    EXPECT_EQ(recovery->title(), "Choose your VPN");
    EXPECT_FALSE(recovery->record());

    // The UI-test sign-in without its launch argument ends at once like a closed sign-in.
    recovery->setBusy(false);
    // Once idle, the title resets to Recover your VPN, and the ended sign-in leaves no record, no
    // stored item, no error on either screen, and the recovery inactive.
    apitest::await(model->startAccessRecovery());
    EXPECT_EQ(recovery->title(), "Recover your VPN");
    EXPECT_FALSE(recovery->record());
    EXPECT_FALSE(recovery->active());
    EXPECT_FALSE(recovery->error());
    EXPECT_FALSE(model->setupLinkError());
    EXPECT_FALSE(device.item(AWSRecovery::recordAccount));
}

TEST(RecoveryEntry, AStoredRecoveryIsOnScreenAtLaunchAndKeepsItsErrorOnTheRecoveryScreen) {
    VirtualSleepScheduler scheduler;
    BackendPolicyOutcome policy;
    pairingtest::TestDevice device;
    auto record = RecoveryRecord::make();
    // Expiry is before the virtual clock's now, so the discovery started below stops at its
    // expired sign-in.
    record.grant = NativeGrant{"client", "access", "refresh", scheduler.clock().now() - 1};
    KeychainStore::save(toBytes(record.encode()), AWSRecovery::recordAccount, false, device.keychain);

    auto model = device.makeModel(scheduler, [&]() -> const BackendPolicyOutcome& { return policy; });
    // A stored record makes the recovery active as soon as the model exists.
    EXPECT_TRUE(model->recovery()->active());
    apitest::await(model->startAccessRecovery());
    // The failure is kept on the recovery screen, which stays active, and is not turned into a
    // setup link error.
    EXPECT_EQ(model->recovery()->error(), "AWS sign-in expired. Sign out and try again.");
    EXPECT_TRUE(model->recovery()->active());
    EXPECT_FALSE(model->setupLinkError());
}

}  // namespace
}  // namespace kelvo
