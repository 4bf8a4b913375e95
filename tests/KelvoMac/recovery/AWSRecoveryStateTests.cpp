// The recovery's observable state: what a launch restores from the keychain, the reset before a
// run, the two predicates the screen uses, the record's stored form and the screen operations.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <nlohmann/json.hpp>

#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/recovery/AWSRecovery.h"
#include "Platform/app/MemoryKeychain.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "tests/KelvoMac/api/ApiTestSupport.h"

namespace kelvo {
namespace {

using Json = nlohmann::ordered_json;

RecoveryTarget target(const std::string& name, std::optional<std::string> version) {
    return RecoveryTarget{name,
                          "123456789012",
                          std::string(32, 'a'),
                          *URL::parse("https://abc.execute-api.us-west-2.amazonaws.com"),
                          "",
                          "",
                          "",
                          "",
                          "",
                          "arn:aws:lambda:us-west-2:123456789012:function:Owner",
                          *URL::parse("https://pair.execute-api.us-west-2.amazonaws.com"),
                          std::move(version)};
}

class AWSRecoveryStateTest : public ::testing::Test {
protected:
    std::unique_ptr<AWSRecovery> launch() {
        AWSRecoveryEnvironment environment;
        environment.scheduler = &scheduler;
        environment.keychain = keychain;
        return std::make_unique<AWSRecovery>(environment);
    }
    void store(const std::string& text) {
        KeychainStore::save(toBytes(text), AWSRecovery::recordAccount, false, keychain);
    }
    RecoveryRecord withGrant() const {
        auto record = RecoveryRecord::make();
        record.grant = NativeGrant{"client", "access", "refresh", scheduler.clock().now() + 600};
        record.account = "123456789012";
        return record;
    }

    VirtualSleepScheduler scheduler;
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
};

TEST_F(AWSRecoveryStateTest, ALaunchRestoresAStoredRecoveryAndIgnoresAnUnreadableOne) {
    auto fresh = launch();
    EXPECT_FALSE(fresh->active());
    EXPECT_EQ(fresh->title(), "Recover your VPN");
    EXPECT_FALSE(fresh->error());
    EXPECT_TRUE(fresh->targets().empty());

    auto record = withGrant();
    store(record.encode());
    auto restored = launch();
    EXPECT_TRUE(restored->active());
    EXPECT_TRUE(restored->targets().empty());

    record.availableTargets = {target("BrindleVPN-b", "2"), target("BrindleVPN-a", std::nullopt)};
    store(record.encode());
    restored = launch();
    ASSERT_EQ(restored->targets().size(), 2u);
    EXPECT_EQ(restored->targets()[0].name, "BrindleVPN-b");
    EXPECT_EQ(restored->record()->id, record.id);
    EXPECT_EQ(restored->record()->key, record.key);

    for (const auto* broken : {"not json", R"({"id":"x","key":"AAAA"})", R"({"phase":"choose","key":"AAAA"})",
                               R"({"phase":"choose","id":"x"})"}) {
        store(broken);
        auto ignored = launch();
        EXPECT_FALSE(ignored->active()) << broken;
        EXPECT_FALSE(ignored->record()) << broken;
        EXPECT_TRUE(KeychainStore::read(AWSRecovery::recordAccount, false, keychain)) << broken;
    }
}

TEST_F(AWSRecoveryStateTest, ANewRecordHasALowerCaseIdAndA32ByteKeyThatSurviveItsStoredForm) {
    const auto record = RecoveryRecord::make();
    EXPECT_EQ(record.phase, "choose");
    EXPECT_EQ(record.id.size(), 36u);
    EXPECT_EQ(record.id, QString::fromStdString(record.id).toLower().toStdString());
    EXPECT_EQ(record.key.size(), 32u);
    const auto coded = record.toJson();
    EXPECT_FALSE(coded.contains("grant"));
    EXPECT_FALSE(coded.contains("update"));
    const auto decoded = RecoveryRecord::decode(record.encode());
    EXPECT_EQ(decoded.id, record.id);
    EXPECT_EQ(decoded.key, record.key);
    EXPECT_NE(RecoveryRecord::make().id, record.id);
}

TEST_F(AWSRecoveryStateTest, AResetKeepsAStoredRecoveryAndClearsEverythingElse) {
    auto recovery = launch();
    recovery->setTitle("Choose your VPN");
    recovery->setError("Earlier failure.");
    recovery->setTargets({target("BrindleVPN", "2")});
    recovery->setComplete(true);
    recovery->setActive(true);

    // A record with a grant: the run continues it.
    recovery->setRecord(withGrant());
    recovery->reset();
    EXPECT_TRUE(recovery->active());
    EXPECT_EQ(recovery->title(), "Choose your VPN");
    EXPECT_EQ(recovery->error(), "Earlier failure.");
    EXPECT_EQ(recovery->targets().size(), 1u);

    // A record without a grant: hidden, nothing else changes.
    auto signedOut = withGrant();
    signedOut.grant.reset();
    recovery->setRecord(signedOut);
    recovery->reset();
    EXPECT_FALSE(recovery->active());
    EXPECT_EQ(recovery->error(), "Earlier failure.");

    // No record: back to the start.
    recovery->setRecord(std::nullopt);
    recovery->reset();
    EXPECT_FALSE(recovery->active());
    EXPECT_FALSE(recovery->complete());
    EXPECT_EQ(recovery->title(), "Recover your VPN");
    EXPECT_FALSE(recovery->error());
    EXPECT_TRUE(recovery->targets().empty());
}

TEST_F(AWSRecoveryStateTest, NeedsUpdateAndCanResumeFollowTheRecordAndTheTargets) {
    auto recovery = launch();
    EXPECT_FALSE(recovery->needsUpdate());

    recovery->setTargets({target("old", std::nullopt), target("new", "2")});
    EXPECT_FALSE(recovery->needsUpdate());
    recovery->setTargets({target("old", std::nullopt), target("older", "1")});
    EXPECT_TRUE(recovery->needsUpdate());

    auto record = withGrant();
    record.target = target("chosen", std::nullopt);
    recovery->setRecord(record);
    recovery->setTargets({target("new", "2")});
    EXPECT_TRUE(recovery->needsUpdate());

    // Resumable: a sign-in whose discovery failed before it listed anything.
    recovery->setRecord(withGrant());
    recovery->setTargets({});
    EXPECT_FALSE(recovery->canResume());
    recovery->setError("No VPN installation was found in this AWS account.");
    EXPECT_TRUE(recovery->canResume());
    recovery->setBusy(true);
    EXPECT_FALSE(recovery->canResume());
    recovery->setBusy(false);
    recovery->setTargets({target("new", "2")});
    EXPECT_FALSE(recovery->canResume());
    recovery->setTargets({});
    recovery->setRecord(record);
    EXPECT_FALSE(recovery->canResume());
}

TEST_F(AWSRecoveryStateTest, NotifiesOnlyOfChangedFlagsButOfEveryTargetList) {
    auto recovery = launch();
    QSignalSpy titles(recovery.get(), &AWSRecovery::titleChanged);
    QSignalSpy targets(recovery.get(), &AWSRecovery::targetsChanged);
    recovery->setTitle("Recover your VPN");
    recovery->setTargets({});
    EXPECT_EQ(titles.count(), 0);
    EXPECT_EQ(targets.count(), 1);
}

TEST_F(AWSRecoveryStateTest, TheScreenOperationsRespectTheRunningStepAndTheCompletion) {
    auto recovery = launch();
    recovery->setActive(true);
    recovery->dismissCompleted();
    EXPECT_TRUE(recovery->active());
    recovery->setBusy(true);
    recovery->close();
    EXPECT_TRUE(recovery->active());
    recovery->setBusy(false);
    recovery->close();
    EXPECT_FALSE(recovery->active());
    recovery->setActive(true);
    recovery->setComplete(true);
    recovery->dismissCompleted();
    EXPECT_FALSE(recovery->active());

    // Choosing does nothing while a step runs, without a record, or for another account.
    recovery->setBusy(true);
    apitest::await(recovery->choose(target("BrindleVPN", "2")));
    EXPECT_FALSE(recovery->record());
    recovery->setBusy(false);
    auto record = withGrant();
    record.account = "210987654321";
    recovery->setRecord(record);
    apitest::await(recovery->choose(target("BrindleVPN", "2")));
    EXPECT_FALSE(recovery->record()->target);
    EXPECT_FALSE(recovery->error());
    EXPECT_FALSE(KeychainStore::read(AWSRecovery::recordAccount, false, keychain));
}

}  // namespace
}  // namespace kelvo
