// What discovery publishes for the stacks an account holds, the sentences of the sign-in and the
// restore failures, and signing out or finishing when the recovery cannot go on as planned.
#include <gtest/gtest.h>

#include <functional>

#include "KelvoMac/api/DeviceAuth.h"
#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/pairing/Enrollment.h"
#include "tests/KelvoMac/recovery/RecoveryFixture.h"

namespace kelvo::recoverytest {
namespace {

// Adds a full restart, a direct check of the stored record and a builder for installation-like
// stacks that discovery should skip.
class RecoveryOutcomeTest : public RecoveryFixture {
protected:
    // Starts over with a fresh account, installation and keychain.
    void restart() {
        // TearDown comes before the keychain and defaults are swapped, so the next SetUp builds
        // the account, fakes and recovery on fresh state. signIns is reset so each case counts
        // only its own sign-ins.
        TearDown();
        keychain = std::make_shared<SaveFailingKeychain>();
        defaults = std::make_shared<MemoryUserDefaults>();
        signIns = 0;
        SetUp();
    }
    bool recordStored() const {
        return keychain->inner.copyMatching(AWSRecovery::recordAccount).status == keychain::success;
    }
    // Copies an owner-mode installation stack under another name, with a StackId naming that
    // stack, and overwrites the value of its first output with core.
    // foreignStack("BrindleVPN-core", "BrindleVPN") gives a stack the "no installation" case shows
    // is never published.
    Json foreignStack(const std::string& name, const std::string& core) const {
        auto stack = installationStack(Mode::owner);
        stack["StackName"] = name;
        stack["StackId"] = "arn:aws:cloudformation:us-west-2:123456789012:stack/" + name + "/9f";
        stack["Outputs"][0]["OutputValue"] = core;
        return stack;
    }
};

// Each case starts from restart(), arranges the account's stacks, runs discovery with the counting
// sign-in step and compares the published names, title and error.
TEST_F(RecoveryOutcomeTest, DiscoveryPublishesTheRecoverableInstallationsOfTheAccount) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> targets;
        std::string title;
        std::optional<std::string> error;
    };
    const std::string none = "No VPN installation was found in this AWS account.";
    const std::string unsupported =
        "Your VPN was found, but its recovery details are not supported by this app. You can still pair from "
        "another paired device.";
    const std::vector<Case> cases{
        {"one among foreign stacks",
         [&] {
             // A stack with no outputs and a foreign stack are skipped without any error, leaving
             // the one installation as the only target.
             stacks().push_back(Json{{"StackName", "Other"}, {"StackId", "x"}});
             stacks().push_back(foreignStack("BrindleVPN-core", "BrindleVPN"));
             putInstallation(Mode::owner);
         },
         {"BrindleVPN"},
         "Recover your VPN",
         std::nullopt},
        {"two over three pages",
         [&] {
             // With a page size of 1, the three stacks come back over three DescribeStacks pages.
             // Both installations are found across them, and because there are two targets the
             // title becomes "Choose your VPN".
             cloudFormation->setPageSize(1);
             putInstallation(Mode::stack);
             stacks().push_back(Json{{"StackName", "Other"}, {"StackId", "x"}});
             auto second = installationStack(Mode::owner);
             second["StackName"] = "BrindleVPN-2";
             second["StackId"] = "arn:aws:cloudformation:us-west-2:123456789012:stack/BrindleVPN-2/7e";
             second["Outputs"][0]["OutputValue"] = "BrindleVPN-2";
             stacks().push_back(second);
         },
         {"BrindleVPN", "BrindleVPN-2"},
         "Choose your VPN",
         std::nullopt},
        {"no installation",
         [&] { stacks().push_back(foreignStack("BrindleVPN-core", "BrindleVPN")); },
         {},
         "Recover your VPN",
         none},
        {"installation of an older device protocol",
         [&] {
             // With only this stack present and its second output changed to "1", discovery
             // publishes nothing and asks for an installation update.
             auto old = installationStack(Mode::owner);
             old["Outputs"][1]["OutputValue"] = "1";
             stacks().push_back(old);
         },
         {},
         "Installation update required",
         unsupported},
        {"control API that GetApi does not confirm",
         [&] {
             putInstallation(Mode::owner);
             // Overwrites the ApiEndpoint that the fake apigatewayv2 state holds for this API. The
             // case expects discovery to reject the installation with the verify sentence and keep
             // the usual title.
             account->state("apigatewayv2")["apis"]["kf7ctl0api"]["ApiEndpoint"] =
                 "https://kf7ctl0api.execute-api.us-west-2.amazonaws.com/";
         },
         {},
         "Recover your VPN",
         "Couldn’t verify the recovery service."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        c.arrange();
        run(recovery->discover(signIn()));
        std::vector<std::string> names;
        for (const auto& target : recovery->targets()) names.push_back(target.name);
        EXPECT_EQ(names, c.targets);
        EXPECT_EQ(recovery->title(), c.title);
        EXPECT_EQ(recovery->error(), c.error);
        // Even a failed discovery leaves the recovery active with a record for kAccount, so the
        // sign-in is kept whether or not anything was found.
        EXPECT_TRUE(recovery->active());
        EXPECT_FALSE(recovery->busy());
        ASSERT_TRUE(recovery->record());
        EXPECT_EQ(recovery->record()->account, kAccount);
        // What a relaunch finds: the published list, or none when the run failed before publishing.
        const auto stored = relaunch();
        EXPECT_EQ(stored->targets().size(), c.targets.size());
        if (std::string(c.name) == "two over three pages") {
            // The second page request carries only the NextToken "page-1" returned with the first
            // page.
            const auto pages = account->calls("cloudformation", "DescribeStacks");
            ASSERT_EQ(pages.size(), 3u);
            EXPECT_EQ(pages[1].params, (Json{{"NextToken", "page-1"}}));
        }
    }
}

// The co_return makes this a coroutine, so the rethrown failure reaches whoever awaits the task
// rather than being thrown from the call that builds it.
QCoro::Task<NativeGrant> refuse(std::exception_ptr failure) {
    std::rethrow_exception(failure);
    co_return NativeGrant{};
}

TEST_F(RecoveryOutcomeTest, ASignInThatFailsOrHasExpiredEndsDiscoveryWithItsSentence) {
    putInstallation(Mode::owner);
    // The person closes the sign-in: nothing is kept and nothing is shown.
    run(recovery->discover([](CancellationToken) { return refuse(std::make_exception_ptr(CancellationError())); }));
    EXPECT_FALSE(recovery->record());
    EXPECT_FALSE(recovery->active());
    EXPECT_FALSE(recovery->error());
    EXPECT_FALSE(recordStored());

    run(recovery->discover(
        [](CancellationToken) { return refuse(std::make_exception_ptr(KelvoError("Sign-in expired. Try again."))); }));
    EXPECT_FALSE(recovery->record());
    EXPECT_EQ(recovery->error(), "Sign-in expired. Try again.");
    EXPECT_TRUE(account->calls().empty());

    // A stored sign-in is reused however old it is, and an expired one is refused before AWS.
    run(recovery->discover(signIn()));
    ASSERT_TRUE(recovery->record());
    // Two virtual hours pass the fixture grant's default 3600-second lifetime. The next discovery
    // reuses the stored grant, so signIns stays 1, and refuses it before any AWS call while
    // keeping it in the record for signing out.
    scheduler.manualClock().advance(std::chrono::hours(2));
    // Clears earlier calls so the emptiness check covers only the second discovery.
    account->clearCalls();
    run(recovery->discover(signIn()));
    EXPECT_EQ(signIns, 1);
    EXPECT_EQ(recovery->error(), "AWS sign-in expired. Sign out and try again.");
    EXPECT_EQ(recovery->title(), "Recover your VPN");
    EXPECT_TRUE(recovery->active());
    EXPECT_TRUE(recovery->record()->grant);
    EXPECT_TRUE(account->calls().empty());
}

// Every case discovers one target first and arranges its fault only afterwards, so the failure
// hits the restore. Each case must end with its sentence, a stored record that still names the
// target and no revocation at the installation.
TEST_F(RecoveryOutcomeTest, RestoreFailuresShowTheirSentenceAndKeepTheRecord) {
    struct Case {
        const char* name;
        Mode mode;
        std::function<void()> arrange;
        std::string error;
    };
    const std::vector<Case> cases{
        {"owner function error", Mode::owner,
         [&] {
             // The owner function answers every invocation with an "Unhandled" function error.
             account->setFunctionError(kOwnerARN, "Unhandled", {{"errorMessage", "boom"}});
         },
         "AWS couldn’t complete recovery. Try again."},
        {"window of another installation", Mode::owner,
         [&] {
             // The page serves a window other than the one the owner function opened.
             const Json invitation{{"type", "kelvo-pairing"},
                                   {"protocolVersion", 1},
                                   {"apiURL", backend->apiURL().toStdString()},
                                   {"pairingURL", backend->pairingURL().toStdString()},
                                   {"installationId", installationIdFor(kTag)},
                                   {"accountId", kAccount},
                                   {"region", "us-west-2"},
                                   {"windowId", "0b0e5e4e-2a3f-4f55-9c1a-3d1f0e6a7b21"},
                                   {"expiresAt", scheduler.clock().now() + 600}};
             // The pairing host answers GET /api/window with an invitation whose windowId differs
             // from the window the owner function opened.
             backend->script("GET", "/api/window",
                             fakes::CannedReply::json(200, QByteArray::fromStdString(invitation.dump())), 1,
                             fakes::FakeBackend::Host::Pairing);
         },
         "Recovery identity changed."},
        {"approval never accepted", Mode::owner,
         [&] {
             // Approve actions get a "queued" answer without reaching the installation; every
             // other action goes through to recoveryOwnerAction. The approval therefore never
             // takes effect.
             account->putFunction(kOwnerARN, [&](const Json& payload) {
                 if (payload["ownerAction"]["Action"] == "Approve") return Json{{"queued", true}};
                 return backend->installation().recoveryOwnerAction(payload["ownerAction"]);
             });
         },
         "Pairing is still finishing. Tap Resume."},
        {"pairing stack of another recovery", Mode::stack,
         [&] {
             // A completed pairing stack tagged with another RecoveryRequest. The DeleteStack
             // override accepts the deletion but leaves the stack in place, and ListStacks reports
             // nothing, so the stack is still listed when the recovery looks again.
             stacks().push_back(
                 {{"StackName", "KelvoPair-BrindleVPN"},
                  {"StackId", "arn:aws:cloudformation:us-west-2:123456789012:stack/KelvoPair-BrindleVPN/o"},
                  {"StackStatus", "CREATE_COMPLETE"},
                  {"Tags", Json::array({{{"Key", "RecoveryRequest"}, {"Value", "other"}}})}});
             account->addOperation("cloudformation", "DeleteStack", [](fakes::FakeAWSAccount&, const Json&) {
                 return Json::object();  // accepted, but the stack stays until after the listing
             });
             account->addOperation("cloudformation", "ListStacks", [](fakes::FakeAWSAccount&, const Json&) {
                 return Json{{"StackSummaries", Json::array()}};
             });
         },
         "Another pairing is open. Close it in AWS and retry."},
        {"pairing stack rolled back", Mode::stack,
         [&] {
             // Every CreateStack immediately records the requested stack as ROLLBACK_COMPLETE,
             // keeping the request's name and tags.
             account->addOperation("cloudformation", "CreateStack", [](fakes::FakeAWSAccount& a, const Json& params) {
                 a.state("cloudformation")["stacks"].push_back(
                     {{"StackName", params["StackName"]},
                      {"StackId", "arn:aws:cloudformation:us-west-2:123456789012:stack/KelvoPair-BrindleVPN/r"},
                      {"StackStatus", "ROLLBACK_COMPLETE"},
                      {"Tags", params["Tags"]}});
                 return Json::object();
             });
         },
         "Recovery failed in AWS. Sign out and retry."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        putInstallation(c.mode);
        run(recovery->discover(signIn()));
        ASSERT_EQ(recovery->targets().size(), 1u) << recovery->error().value_or("");
        c.arrange();
        run(recovery->choose(recovery->targets().front()));
        EXPECT_EQ(recovery->error(), c.error);
        EXPECT_FALSE(recovery->busy());
        EXPECT_FALSE(recovery->complete());
        ASSERT_TRUE(recovery->record());
        EXPECT_TRUE(recovery->record()->target);
        EXPECT_TRUE(recordStored());
        // A size of zero means no sign-in was revoked.
        EXPECT_FALSE(backend->installation().revokedRecoverySignIns().size());
    }
}

TEST_F(RecoveryOutcomeTest, AnExpiredSignInCanBeSignedOutOnceAnInstallationIsChosen) {
    putInstallation(Mode::owner);
    // A marker deployment shows that signing out leaves the paired deployment alone.
    defaults->setData(Enrollment::deploymentKey, toBytes("{\"kept\":true}"));
    run(recovery->discover(signIn()));
    // The grant expires after the target is chosen, so choose fails before any restore. Resume is
    // not offered, but signing out is.
    scheduler.manualClock().advance(std::chrono::hours(2));
    run(recovery->choose(recovery->targets().front()));
    EXPECT_EQ(recovery->error(), "AWS sign-in expired. Sign out and retry recovery.");
    EXPECT_FALSE(recovery->canResume());
    ASSERT_TRUE(recovery->canForgetSignIn());

    // Signing out revokes at the installation under the grant's clientID, deletes the stored
    // record and clears the error and the active state.
    run(recovery->forgetSignIn());
    EXPECT_FALSE(recovery->record());
    EXPECT_FALSE(recovery->active());
    EXPECT_FALSE(recovery->error());
    EXPECT_FALSE(recordStored());
    // The refresh token was revoked at the installation; the paired deployment is untouched.
    ASSERT_EQ(backend->installation().revokedRecoverySignIns().size(), 1u);
    EXPECT_EQ(backend->installation().revokedRecoverySignIns()[0].first, grant().clientID);
    EXPECT_EQ(defaults->data(Enrollment::deploymentKey), toBytes("{\"kept\":true}"));

    // A new recovery starts from the sign-in.
    recovery->reset();
    run(recovery->discover(signIn()));
    EXPECT_EQ(signIns, 2);
    EXPECT_EQ(recovery->targets().size(), 1u);
}

TEST_F(RecoveryOutcomeTest, SigningOutDropsTheSignInEvenWhenTheInstallationCannotConfirmIt) {
    putInstallation(Mode::owner);
    run(recovery->discover(signIn()));
    // The installation will not confirm the revocation, yet the record and the stored item are
    // still dropped, and no revocation is recorded.
    backend->installation().setRecoveryRevocationConfirmed(false);
    run(recovery->forgetSignIn());
    EXPECT_FALSE(recovery->record());
    EXPECT_FALSE(recordStored());
    EXPECT_TRUE(backend->installation().revokedRecoverySignIns().empty());

    // A keychain that cannot delete keeps everything and says so.
    run(recovery->discover(signIn()));
    // Only this sign-out sees the keychain failure; it is switched off straight after. The
    // recovery keeps its record and shows the sentence.
    keychain->inner.failWith(keychain::interactionNotAllowed);
    run(recovery->forgetSignIn());
    keychain->inner.failWith(0);
    EXPECT_TRUE(recovery->record());
    EXPECT_EQ(recovery->error(), "Couldn’t remove sign-in. Try again.");
}

// Puts the record in "revoking" with a target while no enrollment for its key exists. Finishing
// fails without revoking, and the stored phase drops back to "confirmed", so the next restore
// pairs again and completes with record.key as the signing key.
TEST_F(RecoveryOutcomeTest, FinishingWithoutThisRecoverysEnrollmentFailsAndPairsAgainOnResume) {
    putInstallation(Mode::owner);
    run(recovery->discover(signIn()));
    auto record = *recovery->record();
    record.target = recovery->targets().front();
    record.phase = "revoking";
    recovery->setRecord(record);
    // Writes the edited record to the keychain so restore and the relaunch below work from it.
    recovery->persist();

    run(recovery->restore());
    EXPECT_EQ(recovery->error(), "This device’s enrollment was not found. Tap Resume to pair again.");
    EXPECT_FALSE(recovery->complete());
    EXPECT_TRUE(backend->installation().revokedRecoverySignIns().empty());
    // A relaunch reads the stored phase, which the failed finish set back to "confirmed".
    EXPECT_EQ(relaunch()->record()->phase, "confirmed");

    run(recovery->restore());
    EXPECT_TRUE(recovery->complete()) << recovery->error().value_or("");
    EXPECT_EQ(backend->installation().revokedRecoverySignIns().size(), 1u);
    // Built the same way as in the flow tests, so it reads the signing key left in the shared
    // keychain.
    const DeviceAuth auth(DeploymentConfiguration(*URL::parse(backend->apiURL().toStdString()), "us-west-2",
                                                  installationIdFor(kTag), kAccount),
                          scheduler.clock(), keychain);
    EXPECT_EQ(apitest::await(auth.signingKeyAsync({})), record.key);
}

}  // namespace
}  // namespace kelvo::recoverytest
