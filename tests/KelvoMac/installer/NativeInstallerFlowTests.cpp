// Whole installations against the fakes: from a setup link to this device paired, resumed after a
// restart at every phase, and each failure with the sentence the user sees and the record that
// lets the next run resume.
#include <nlohmann/json.hpp>

#include "KelvoCore/KelvoSigning.h"
#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/aws/SetupText.h"
#include "KelvoMac/pairing/Enrollment.h"
#include "Platform/core/Crypto.h"
#include "tests/KelvoMac/installer/InstallerFixture.h"

using namespace kelvo;
using namespace kelvo::installertest;

namespace {

// Adds to InstallerFixture the shortcuts the flow tests share: bringing a setup to its checked
// "Ready to install" state, listing the CloudFormation operations made on the fake account,
// telling whether pairing stored a deployment, and deriving this device's key id from the record.
class NativeInstallerFlow : public InstallerFixture {
protected:
    // Redeemed, signed in and checked: the record of "Ready to install".
    void prepare() {
        openNewLink();
        // run(false) stops once the identity is checked, as the first test shows, so a test
        // calling prepare starts with no stack operation made.
        run(false);
        // These ASSERTs end only prepare itself; the calling test goes on after a failure here and
        // then fails on its own checks.
        ASSERT_EQ(installer->error(), std::nullopt);
        ASSERT_EQ(installer->title(), "Ready to install");
    }
    // Keeps the order in which the fake account recorded the calls, filtered to the
    // "cloudformation" service; an account with no such call gives an empty list.
    std::vector<std::string> stackOperations() const {
        std::vector<std::string> out;
        for (const auto& c : account->calls())
            if (c.service == "cloudformation") out.push_back(c.operation);
        return out;
    }
    // True once pairing has written the deployment under Enrollment::deploymentKey in defaults;
    // the tests use this as the sign that this device is paired.
    bool paired() const { return defaults->data(Enrollment::deploymentKey).has_value(); }
    // Hashes the X9.63 public key of the record's private key, the value the pair request sends as
    // "fingerprint" and the backend checks with isPaired. The record must be present, since
    // record() is dereferenced unchecked.
    std::string deviceKeyId() const {
        return KelvoSigning::hash(crypto::P256PrivateKey::fromRaw(installer->record()->privateKey).publicKey().x963());
    }
};

}  // namespace

// Follows one installation through two runs: the first stops at the checked identity, the second
// creates the stack, hands off to the worker, pairs and clears the record.
TEST_F(NativeInstallerFlow, FromASetupLinkToThisDevicePairedAndTheDeploymentStored) {
    // The code is kept to check which device secret the fake setup service saw redeem it.
    const auto code = openNewLink();
    ASSERT_TRUE(installer->record());
    EXPECT_EQ(installer->record()->redeemed, true);
    EXPECT_EQ(installer->title(), "Set up your VPN");
    // After a redemption that succeeds, the record sits under the record account and the parked
    // item under pendingAccount is gone.
    EXPECT_FALSE(stored(NativeInstaller::pendingAccount));
    EXPECT_EQ(stored(), installer->record());
    EXPECT_EQ(setup->redeemedBy(code), installer->record()->deviceSecret);
    // A freshly redeemed record has no sign-up choice or grant yet, so the screen asks how to
    // reach an AWS account.
    EXPECT_TRUE(installer->needsAccountChoice());

    // The first run signs in and checks the identity, and stops there.
    run(false);
    EXPECT_EQ(installer->error(), std::nullopt);
    EXPECT_EQ(installer->title(), "Ready to install");
    EXPECT_EQ(installer->accountID(), "123456789012");
    EXPECT_EQ(installer->record()->principal->at("kind"), "root");
    EXPECT_EQ(installer->record()->identity->at("Arn"), "arn:aws:iam::123456789012:root");
    EXPECT_EQ(installer->actionTitle(), "Install");
    // Signing in and checking the identity make no CloudFormation call.
    EXPECT_EQ(stackOperations(), std::vector<std::string>{});
    // Copies are taken now because the completed run clears the record, and the package request
    // must later be compared with these secrets.
    const auto record = *installer->record();
    const auto grant = *record.grant;
    // Computed before the second run, because deviceKeyId reads the record that completion
    // removes.
    const auto keyId = deviceKeyId();

    run();
    EXPECT_EQ(installer->error(), std::nullopt);
    EXPECT_TRUE(installer->complete());
    EXPECT_EQ(installer->title(), "Ready");
    // Completion removes the record both from memory and from the keychain.
    EXPECT_FALSE(installer->record());
    EXPECT_FALSE(stored());
    EXPECT_FALSE(installer->busy());

    // The package request carried digests of the secrets and tokens, never their values.
    ASSERT_TRUE(planOptions);
    // Each option holds hashText of a secret, so equal digests show the values were bound without
    // being sent.
    EXPECT_EQ((*planOptions)["handoffHash"], hashText(record.handoff));
    EXPECT_EQ((*planOptions)["statusHash"], hashText(record.status));
    EXPECT_EQ((*planOptions)["accessHash"], hashText(grant.access));
    EXPECT_EQ((*planOptions)["refreshHash"], hashText(grant.refresh));
    EXPECT_EQ((*planOptions)["initialDeviceKeyId"], keyId);
    EXPECT_EQ((*planOptions)["account"], "123456789012");
    EXPECT_EQ((*planOptions)["clientId"], grant.clientID);
    // The raw body is searched for each secret value; npos for all four shows that only digests
    // left the device.
    const auto planBody = setup->requests("/api/native-plan").at(0).body.toStdString();
    for (const auto* secret : {&record.handoff, &record.status, &grant.access, &grant.refresh})
        EXPECT_EQ(planBody.find(*secret), std::string::npos);

    // One installer stack, made as the allow-list and the worker expect it.
    EXPECT_EQ(stackOperations(), (std::vector<std::string>{"CreateStack", "DescribeStacks", "DescribeStacks"}));
    // The operations above are one CreateStack and two DescribeStacks: one read still in progress
    // (the single 5 s wait below) and one complete.
    const auto create = account->calls("cloudformation", "CreateStack").at(0);
    EXPECT_EQ(create.region, "us-west-2");
    // Name, request token and tag all come from record.id, so a repeated CreateStack for the same
    // setup carries the same token and tag.
    EXPECT_EQ(create.params["StackName"], "BrindleVPNInstaller-" + record.id);
    EXPECT_EQ(create.params["ClientRequestToken"], record.id);
    EXPECT_EQ(create.params["Tags"], Json::parse(R"([{"Key":"BrindleVPNInstaller","Value":")" + record.id + "\"}]"));
    // The stack is asked to delete itself on failure and to give up after 15 minutes, and may
    // create named IAM resources.
    EXPECT_EQ(create.params["OnFailure"], "DELETE");
    EXPECT_EQ(create.params["TimeoutInMinutes"], 15);
    EXPECT_EQ(create.params["Capabilities"], Json::array({"CAPABILITY_NAMED_IAM"}));
    // The package's template, as sorted JSON text.
    EXPECT_EQ(create.params["TemplateBody"], jsonText(fakes::FakeSetupService::defaultTemplate()));

    // The worker took the hand-off once; the device was proposed with the package's key and the
    // installation accepted it.
    EXPECT_TRUE(worker->claimed());
    // The hand-off is claimed exactly once across the whole run.
    EXPECT_EQ(worker->requests("/claim").size(), 1);
    // The pair request's fingerprint is the key id derived from the record's private key.
    const auto pair = Json::parse(worker->requests("/pair").at(0).body.toStdString());
    EXPECT_EQ(pair["fingerprint"], keyId);
    EXPECT_TRUE(backend->installation().isPaired(keyId));
    // Exactly one proposal was posted to the installation's backend.
    EXPECT_EQ(backend->requests("POST", "/api/proposals").size(), 1);
    ASSERT_TRUE(paired());
    const auto deployment = DeploymentConfiguration::decode(toString(*defaults->data(Enrollment::deploymentKey)));
    EXPECT_EQ(deployment.apiURL.string(), backend->apiURL().toStdString());
    // Finishing pairing also removes the pending enrollment item from the keychain.
    EXPECT_FALSE(KeychainStore::read(Enrollment::pendingAccount, false, keychain));
    // The waits: one stack read in progress, two worker phases before "COMPLETE".
    EXPECT_EQ(sleeps, (std::map<int, int>{{5, 1}, {8, 2}}));
}

// For each phase marker, a fresh fixture runs a new setup until the record reaches it, then a
// restart must carry the same setup on to completion without a second stack or a leftover
// proposal.
TEST_F(NativeInstallerFlow, ResumesAfterTheApplicationQuitsAtEveryPhase) {
    // A label for the trace and a test on the record that is true once that phase is stored.
    struct Stop {
        const char* what;
        std::function<bool(const NativeInstallRecord&)> reached;
    };
    // Listed in the order the flow reaches them, from the sign-in grant to the pairing page
    // address.
    const Stop stops[] = {
        {"signed in", [](const auto& r) { return r.grant.has_value(); }},
        {"package fetched", [](const auto& r) { return r.plan.has_value(); }},
        {"stack started", [](const auto& r) { return r.stackStarted; }},
        {"worker known", [](const auto& r) { return r.workerURL.has_value(); }},
        {"handed off", [](const auto& r) { return r.handedOff; }},
        {"pairing page known", [](const auto& r) { return r.pairingURL.has_value(); }},
    };
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.what);
        // TearDown then SetUp gives each stop new fakes and an empty keychain, so no earlier
        // stop's stack or record is seen.
        TearDown();
        SetUp();
        openNewLink();
        bool reached = false;
        // The first attempt passes false, as run(false) does, which reaches the sign-in marker;
        // the later markers need the second attempt with no such limit. reached is read after each
        // attempt with the same test given to runUntil.
        for (int attempt = 0; attempt < 2 && !reached; ++attempt)
            runUntil(attempt == 0 ? std::optional(false) : std::nullopt,
                     [&] { return installer->record() && stop.reached(*installer->record()); }),
                reached = installer->record() && stop.reached(*installer->record());
        ASSERT_TRUE(reached);
        // The application ends here; the next launch carries on from the stored record.
        restart();
        // Up to three runs after the restart, ending early once the installer is complete.
        for (int attempt = 0; attempt < 3 && !installer->complete(); ++attempt) run();
        EXPECT_EQ(installer->error(), std::nullopt);
        EXPECT_TRUE(installer->complete());
        EXPECT_TRUE(paired());
        EXPECT_FALSE(stored());
        // A resumed run may call CreateStack again, yet the account must still hold a single stack
        // (checked next).
        EXPECT_LE(account->calls("cloudformation", "CreateStack").size(), 2u);
        EXPECT_EQ(account->state("cloudformation")["stacks"].size(), 1u);
        // No proposal is left pending at the backend after pairing.
        EXPECT_EQ(backend->installation().proposals().size(), 0u);
    }
}

// Each failed redemption returns its sentence, keeps no active record and parks the record under
// pendingAccount, so the next open of the same link reuses its device secret, id and key.
TEST_F(NativeInstallerFlow, RedemptionFailuresKeepTheParkedRecordAndItsSecrets) {
    const auto code = setup->addCode(fakes::FakeSetupService::CodeState::expired);
    // openLink returns the sentence the user sees; an empty string means the link was taken.
    EXPECT_EQ(openLink(linkFor(code)), "This setup code expired. Return to the paid setup page and choose New code.");
    EXPECT_FALSE(installer->record());
    EXPECT_FALSE(installer->busy());
    // The parked record was made before the request and stays unredeemed while redemption fails.
    const auto parked = stored(NativeInstaller::pendingAccount);
    ASSERT_TRUE(parked);
    EXPECT_EQ(parked->redeemed, false);

    setup->setCodeState(code, fakes::FakeSetupService::CodeState::linked);
    EXPECT_EQ(openLink(linkFor(code)),
              "This setup code is already linked to another setup session. Return to the paid setup page, choose New "
              "code, then Open in App.");
    // failNext applies to the next request only; the HTTP status appears in the sentence.
    setup->failNext("/api/native-redeem", 500);
    setup->setCodeState(code, fakes::FakeSetupService::CodeState::valid);
    EXPECT_EQ(openLink(linkFor(code)), "Setup code redemption failed (HTTP 500). Try again.");

    // The same link again redeems with the same device secret, id and key.
    EXPECT_EQ(openLink(linkFor(code)), "");
    const auto redeems = setup->requests("/api/native-redeem");
    // Three refused redemptions plus the one that succeeded, each carrying the parked device
    // secret.
    ASSERT_EQ(redeems.size(), 4);
    for (const auto& r : redeems) EXPECT_EQ(Json::parse(r.body.toStdString())["deviceSecret"], parked->deviceSecret);
    EXPECT_EQ(installer->record()->id, parked->id);
    EXPECT_EQ(installer->record()->privateKey, parked->privateKey);
    // The parked item is cleared once the record is redeemed and stored as the active one.
    EXPECT_FALSE(stored(NativeInstaller::pendingAccount));
}

// The sign-in service refusing the code (as it refuses an expired or reused one) answers with
// 400: the user reads which step failed and its status, not a connection problem.
TEST_F(NativeInstallerFlow, ARefusedSignInExchangeNamesItsStatus) {
    openNewLink();
    // A refusal with an OAuth error body and one with an empty body both give the same sentence
    // naming the status.
    for (const QByteArray& body : {QByteArray(R"({"error":"invalid_grant"})"), QByteArray()}) {
        signIn->failNext("/v1/token", 400, body);
        run(false);
        EXPECT_EQ(installer->error(), "AWS sign-in exchange failed (HTTP 400). Try again.") << body.toStdString();
    }
    // failNext affects one token request, so this third run signs in and reaches the checked
    // state.
    run(false);
    EXPECT_EQ(installer->error(), std::nullopt);
    EXPECT_EQ(installer->title(), "Ready to install");
}

// Each link is refused locally: no origin, an origin other than the setup service's, a code that
// is too short, and a non-custom scheme.
TEST_F(NativeInstallerFlow, LinksThatAreRefusedBeforeAnythingIsSent) {
    const auto code = setup->addCode();
    struct Case {
        std::string link;
        const char* sentence;
    };
    const Case cases[] = {
        {"brindlevpn://install?v=1&code=" + code, "Scan a setup code from Brindle VPN."},
        {"brindlevpn://install?v=1&origin=https%3A%2F%2Fevil.example&code=" + code,
         "Scan a setup code from Brindle VPN."},
        {"brindlevpn://install?v=1&origin=" + percentEncode(setup->origin().toStdString()) + "&code=short",
         "Scan a setup code from Brindle VPN."},
        {"https://install?v=1&code=" + code, "Scan a setup code from Brindle VPN."},
    };
    for (const auto& c : cases) EXPECT_EQ(openLink(c.link), c.sentence) << c.link;
    // The fake setup service received no request for any of the four links.
    EXPECT_TRUE(setup->requests().isEmpty());
    EXPECT_FALSE(installer->record());
}

TEST_F(NativeInstallerFlow, AnotherLinkReplacesAFreshSetupButNotOneThatReachedAWS) {
    openNewLink();
    const auto first = *installer->record();
    // The same link again: nothing sent.
    const auto before = setup->requests().size();
    EXPECT_EQ(openLink(linkFor(first.invitation.code)), "");
    EXPECT_EQ(setup->requests().size(), before);

    // The new code carries sign-up details that are copied into the record's awsSignup.
    const auto offer = Json{{"email", "me@example.com"}, {"accountName", "Brindle"}};
    const auto second = setup->addCode(fakes::FakeSetupService::CodeState::valid, offer);
    EXPECT_EQ(openLink(linkFor(second)), "");
    EXPECT_EQ(installer->record()->invitation.code, second);
    EXPECT_EQ(installer->record()->awsSignup, (AWSSignupDetails{"me@example.com", "Brindle"}));
    EXPECT_EQ(stored(), installer->record());

    // Creating an AWS account opens the sign-up page with the offered details; closing it pauses.
    runUntil(true, [&] { return *lastBrowser != nullptr; });
    ASSERT_TRUE(*lastBrowser);
    EXPECT_EQ(lastBrowser->get()->arguments().signupDetails, (AWSSignupDetails{"me@example.com", "Brindle"}));
    EXPECT_TRUE(lastBrowser->get()->arguments().startsWithSignup);
    // Cancelling the browser pauses the run; the choice of sign-up is stored but no grant.
    lastBrowser->get()->cancel();
    // drive waits until the installer is idle before the stored record is checked.
    ASSERT_TRUE(drive([&] { return !installer->busy(); }));
    EXPECT_EQ(stored()->signupSelected, true);
    EXPECT_FALSE(stored()->grant);

    // After a sign-in the current setup is kept.
    run(false);
    ASSERT_TRUE(stored()->grant);
    EXPECT_EQ(openLink(linkFor(setup->addCode())),
              "Your current setup has already reached AWS authorization or installation. Resume it, or choose Use a "
              "different setup link before opening another link.");
    EXPECT_EQ(installer->record()->invitation.code, second);
}

TEST_F(NativeInstallerFlow, IdentitiesThatCannotInstall) {
    openNewLink();
    // A federated-user ARN is an identity kind the installer refuses, even with a valid account.
    account->setCaller(
        {{"UserId", "AROAX:me"}, {"Account", "123456789012"}, {"Arn", "arn:aws:sts::123456789012:federated-user/me"}});
    run(false);
    EXPECT_EQ(installer->error(), "Use an IAM user, standard role, or root account.");
    // The grant is kept; the next run checks the identity again without a new sign-in.
    EXPECT_TRUE(stored()->grant);
    EXPECT_FALSE(stored()->identity);
    // The caller becomes an IAM user, which the installer accepts.
    account->signInAsUser("installer");
    run();
    EXPECT_EQ(installer->error(), std::nullopt);
    EXPECT_EQ(installer->title(), "Ready to install");
    EXPECT_EQ(installer->record()->principal->at("kind"), "user");
    // Only one token request in total: the second run reused the stored grant.
    EXPECT_EQ(signIn->requests("/v1/token").size(), 1);
}

// Each case leaves a stack of this setup's name in some state before a run; the run must end with
// the case's sentence, keep stackStarted and store no worker address.
TEST_F(NativeInstallerFlow, StackFailures) {
    prepare();
    const auto id = installer->record()->id;
    const auto name = stackName();
    const Json ownTag = Json::array({{{"Key", "BrindleVPNInstaller"}, {"Value", id}}});
    // A stack left by an earlier attempt of this setup (same request token), in the given state.
    const auto leave = [&](Json fields) {
        account->call("cloudformation", "DeleteStack", "us-west-2", Json{{"StackName", name}});
        fields["ClientRequestToken"] = id;
        cloudFormation->putStack(name, std::move(fields));
    };
    struct Case {
        const char* what;
        Json fields;
        const char* sentence;
    };
    // Failed or deleting stacks, a tag whose value is not this record's id, and a SetupURL output
    // with a path or over plain http each stop the run.
    const Case cases[] = {
        {"rolled back", Json{{"StackStatus", "ROLLBACK_COMPLETE"}, {"Tags", ownTag}},
         "AWS installation failed. Check the setup stack in AWS."},
        {"being deleted", Json{{"StackStatus", "DELETE_IN_PROGRESS"}, {"Tags", ownTag}},
         "AWS installation failed. Check the setup stack in AWS."},
        {"another setup's tag",
         Json{{"StackStatus", "CREATE_COMPLETE"},
              {"Tags", Json::array({{{"Key", "BrindleVPNInstaller"}, {"Value", "0123456789ab"}}})}},
         "Couldn’t verify this installation."},
        {"worker address with a path",
         Json{{"StackStatus", "CREATE_COMPLETE"},
              {"Tags", ownTag},
              {"Outputs", Json::array({{{"OutputKey", "SetupURL"},
                                        {"OutputValue", "https://abc.lambda-url.us-west-2.on.aws/x"}}})}},
         "Invalid AWS setup address."},
        {"worker address over http",
         Json{{"StackStatus", "CREATE_COMPLETE"},
              {"Tags", ownTag},
              {"Outputs",
               Json::array({{{"OutputKey", "SetupURL"}, {"OutputValue", "http://abc.lambda-url.us-west-2.on.aws/"}}})}},
         "Invalid AWS setup address."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        leave(c.fields);
        run();
        EXPECT_EQ(installer->error(), c.sentence);
        EXPECT_TRUE(stored()->stackStarted);
        EXPECT_FALSE(stored()->workerURL);
    }
    // A stack that AWS no longer knows (deleted on failure): AWS's refusal of the read.
    account->call("cloudformation", "DeleteStack", "us-west-2", Json{{"StackName", name}});
    cloudFormation->setProgress({.fails = true, .reason = "Role failed"});
    run();
    EXPECT_EQ(installer->error(), "AWS couldn’t finish this step. Try again.");
    // Once the stack completes, the same record goes on to the worker.
    cloudFormation->setProgress({.readsInProgress = 0, .reason = {}});
    run();
    EXPECT_TRUE(installer->complete());
}

// A stack that never leaves progress stops the run after a fixed number of reads, leaving the
// record to be resumed.
TEST_F(NativeInstallerFlow, StackReadLimit) {
    prepare();
    cloudFormation->setProgress({.manual = true, .reason = {}});
    run();
    // 120 reads of a stack that stays in progress, 5 s apart.
    EXPECT_EQ(installer->error(), "AWS is still preparing. Choose Resume setup.");
    // 120 reads with a 5 s wait each, 600 s in all, before the run gives up.
    EXPECT_EQ(account->calls("cloudformation", "DescribeStacks").size(), 120u);
    EXPECT_EQ(sleeps[5], 120);
    EXPECT_TRUE(stored()->stackStarted);
    EXPECT_FALSE(stored()->workerURL);
    EXPECT_EQ(installer->actionTitle(), "Resume setup");
}

// A package whose remaining lifetime is too short is dropped before any stack is created; 200 is
// refused and 1800 accepted.
TEST_F(NativeInstallerFlow, APackageTooCloseToItsExpiryIsDroppedBeforeTheStack) {
    prepare();
    setup->setPlanLifetime(200);
    run();
    EXPECT_EQ(installer->error(), "Setup package expired. Tap Install to retry.");
    EXPECT_FALSE(stored()->plan);
    EXPECT_FALSE(stored()->stackStarted);
    EXPECT_EQ(stackOperations(), std::vector<std::string>{});
    setup->setPlanLifetime(1800);
    run();
    EXPECT_TRUE(installer->complete());
}

// A worker that keeps answering DEPLOYING is asked 240 times, 8 s apart (1920 s), before the run
// stops with a resume sentence.
TEST_F(NativeInstallerFlow, WorkerThatNeverCompletes) {
    prepare();
    worker->setStatusReplies({Json{{"phase", "DEPLOYING"}}});
    run();
    EXPECT_EQ(installer->error(), "AWS is still installing. Choose Resume setup.");
    EXPECT_EQ(worker->requests("/status").size(), 240);
    EXPECT_EQ(sleeps[8], 240);
    EXPECT_EQ(installer->progress(), NativeInstallProgress::deploying);
    // After the hand-off the record keeps only what is needed to follow the worker; the grant and
    // package are no longer stored.
    EXPECT_TRUE(stored()->handedOff);
    EXPECT_FALSE(stored()->grant);
    EXPECT_FALSE(stored()->plan);
    // Handed off: the record stays until the worker ends the installation.
    EXPECT_FALSE(installer->canStartOver());
    worker->setStatusReplies({worker->completeReply()});
    run();
    EXPECT_TRUE(installer->complete());
}

// A failed, expired or vanished worker ends with a sentence asking for a new start, and then the
// handed-off record may be discarded.
TEST_F(NativeInstallerFlow, WorkerEndingTheInstallationLetsTheUserStartAgain) {
    struct Case {
        Json reply;
        bool gone;
        const char* sentence;
    };
    const Case cases[] = {
        {Json{{"phase", "FAILED"}, {"failureCode", "DeploymentFailed"}}, false,
         "AWS couldn’t create your VPN. Check the failed stack event before starting again."},
        {Json{{"phase", "EXPIRED"}}, false,
         "Setup couldn’t finish. Check the installation in AWS before trying again."},
        {Json{{"phase", "DEPLOYING"}}, true,
         "The installer is unavailable. Check your VPN stack in AWS before restarting setup."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        TearDown();
        SetUp();
        prepare();
        worker->setStatusReplies({c.reply});
        // For the vanished case the worker disappears only after the hand-off, so the status reads
        // are what fail.
        if (c.gone) {
            runUntil(std::nullopt, [&] { return installer->record() && installer->record()->handedOff; });
            worker->setGone(true);
            drive([&] { return !installer->busy(); });
        } else {
            run();
        }
        EXPECT_EQ(installer->error(), c.sentence);
        ASSERT_TRUE(installer->record());
        EXPECT_TRUE(installer->record()->handedOff);
        // The messages ask for a new start: the handed-off record may now be discarded.
        EXPECT_TRUE(installer->canStartOver());
        // startOver clears the record both in memory and in the keychain.
        installer->startOver();
        EXPECT_FALSE(installer->record());
        EXPECT_FALSE(stored());
    }
}

// A stored worker address whose worker vanished before any hand-off marks the record as needing a
// fresh setup, which later runs and launches keep.
TEST_F(NativeInstallerFlow, ASavedWorkerThatIsGoneBeforeTheHandOffNeedsAFreshSetup) {
    prepare();
    // The refused claim leaves the worker address stored without a hand-off.
    worker->refuseNextClaim(500, Json{{"message", "boom"}});
    run();
    EXPECT_EQ(installer->error(), "Installer handoff failed (HTTP 500). Try again.");
    EXPECT_TRUE(stored()->workerURL);
    worker->setGone(true);
    restart();
    run();
    EXPECT_EQ(installer->title(), "Start a fresh setup");
    EXPECT_EQ(installer->error(),
              "The previous installer is no longer available. Choose Use a different setup link, then open a new "
              "setup code.");
    // needsRestart is stored, so the state survives the restart below.
    EXPECT_EQ(stored()->needsRestart, true);
    EXPECT_TRUE(installer->canStartOver());
    // Every later run returns at once.
    const auto requests = worker->requests().size();
    run();
    EXPECT_EQ(worker->requests().size(), requests);
    restart();
    EXPECT_EQ(installer->title(), "Start a fresh setup");
}

// A refused claim names what failed and keeps the grant, so a later run can claim again.
TEST_F(NativeInstallerFlow, RefusedHandOffsAreExplained) {
    prepare();
    worker->refuseNextClaim(409,
                            Json{{"accepted", false},
                                 {"failureType", "SetupValidation"},
                                 {"message", "The OAuth grant did not match installation checks: client, expiry"}});
    run();
    // The sentence lists the parts after the colon in the worker's message.
    EXPECT_EQ(installer->error(), "AWS sign-in validation failed: client, expiry.");
    EXPECT_FALSE(stored()->handedOff);
    EXPECT_TRUE(stored()->grant);
    // HTTP 200 with accepted false is still a refusal.
    worker->refuseNextClaim(200, Json{{"accepted", false}});
    run();
    EXPECT_EQ(installer->error(), "AWS couldn’t start setup. Choose Resume setup.");
    // refuseNextClaim applies once, so this run claims and completes.
    run();
    EXPECT_TRUE(installer->complete());
}

// Pairing that stays unapproved ends the run with a resume sentence and leaves the record and the
// pending enrollment stored.
TEST_F(NativeInstallerFlow, PairingThatIsNotApprovedResumesLater) {
    prepare();
    worker->setApprovesPairing(false);
    run();
    EXPECT_EQ(installer->error(), "Pairing is still finishing. Choose Resume setup.");
    // 60 waits of 3 s each, 180 s, spent waiting for approval.
    EXPECT_EQ(sleeps[3], 60);
    EXPECT_TRUE(stored());
    // The pending enrollment is read from the same keychain to find the proposal to approve.
    const auto pending = Enrollment::loadPendingEnrollment(EnrollmentEnvironment{&scheduler, keychain, nullptr, {}});
    ASSERT_TRUE(pending);
    // Approved meanwhile: the next run finishes without asking the worker again.
    ASSERT_TRUE(backend->installation().approveProposal(pending->proposalID));
    const auto workerRequests = worker->requests().size();
    restart();
    run();
    EXPECT_TRUE(installer->complete());
    // The stored pairing state lets the next run finish with the backend alone, with no worker
    // request.
    EXPECT_EQ(worker->requests().size(), workerRequests);
    EXPECT_TRUE(paired());
}

// A stored identity naming another account than the pairing window's stops pairing before any
// proposal.
TEST_F(NativeInstallerFlow, APairingWindowOfAnotherAccountIsRefused) {
    prepare();
    account->signInAsRoot();
    auto record = *installer->record();
    // The stored account differs from the caller's, which is what the pairing check compares.
    record.identity->at("Account") = "210987654321";
    store(record);
    restart();
    run();
    EXPECT_EQ(installer->error(), "Pairing account did not match.");
    EXPECT_EQ(backend->requests("POST", "/api/proposals").size(), 0);
    EXPECT_FALSE(paired());
}

TEST_F(NativeInstallerFlow, AKeychainThatFailsToSaveStopsTheRunWithItsSentence) {
    openNewLink();
    // The status given to failWith is echoed in the sentence.
    keychain->failWith(-25308);
    run(false);
    EXPECT_EQ(installer->error(),
              "Could not save credentials to the Keychain (-25308). Check the app’s signing and Keychain entitlement.");
    EXPECT_FALSE(installer->busy());
    // failWith(0) lets saving succeed again, so the same record goes on to the checked state.
    keychain->failWith(0);
    run(false);
    EXPECT_EQ(installer->title(), "Ready to install");
}
