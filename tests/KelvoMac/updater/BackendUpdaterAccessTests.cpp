// The update record and its storage, the AWS sign-in, the discovery of the installation's stack,
// the maintenance locks' release and stackOutputs.
#include <gtest/gtest.h>

#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"
#include "tests/KelvoMac/updater/UpdaterFixture.h"
#include "tests/fakes/FakeDynamoDB.h"

namespace kelvo::updatertest {
namespace {

using ::testing::ElementsAre;

// Adds helpers over UpdaterFixture that store a fresh record, turn a discovery run into a
// comparable string, and edit the fake installation stack's outputs in place.
class UpdaterAccessTest : public UpdaterFixture {
protected:
    // A stored local record in "prepare", as "Deploy update" leaves it.
    BackendUpdateRecord storeNewRecord() {
        // The record is written as JSON text into the fixture's storage bytes, the same bytes that
        // launch() reads back. The returned copy lets a test compare it with what later gets
        // stored.
        auto record = BackendUpdateRecord::make(configuration(), target());
        const auto text = json::write(record.toJson());
        storage = Bytes(text.begin(), text.end());
        return record;
    }
    // The arrangement runs before the record, session and updater are made, so discovery sees the
    // altered account. A KelvoError becomes its message and a clean run becomes "<no error>", so
    // each case compares one string. Any other exception type still propagates and fails the test.
    std::string discoveryError(const std::function<void()>& arrange) {
        arrange();
        const auto record = BackendUpdateRecord::make(configuration(), target());
        // The grant goes straight to the session factory, so this path makes no sign-in call.
        auto session = environment().aws(NativeGrant{"c", "a", "r", 0});
        auto updater = launch();
        try {
            runNow(updater->discoverScope(session, record, {}));
        } catch (const KelvoError& e) {
            return e.message();
        }
        return "<no error>";
    }
    // Returns a reference into the stack's Outputs array so a case can overwrite a value in place.
    // An absent key throws instead of adding an output, so a misspelt key fails the case rather
    // than testing nothing.
    Json::reference output(const char* key) {
        for (auto& o : stack()["Outputs"])
            if (o["OutputKey"] == key) return o["OutputValue"];
        throw std::logic_error("no output");
    }
    // Rebuilds the Outputs array without every entry whose key matches. A key that is not present
    // leaves the array as it was.
    void eraseOutput(const char* key) {
        Json kept = Json::array();
        for (const auto& o : stack()["Outputs"])
            if (o["OutputKey"] != key) kept.push_back(o);
        stack()["Outputs"] = kept;
    }
};

// A new record starts in "prepare" with expiresAt 0 and no changes. Its id is 36 lowercase
// characters and differs between two makes.
TEST_F(UpdaterAccessTest, TheRecordStoresItsFieldsAndRestoresThemAtLaunch) {
    auto record = BackendUpdateRecord::make(configuration(), target());
    EXPECT_EQ(record.phase, "prepare");
    EXPECT_EQ(record.expiresAt, 0);
    EXPECT_TRUE(record.changes.empty());
    EXPECT_EQ(record.id.size(), 36u);
    EXPECT_EQ(record.id, QString::fromStdString(record.id).toLower().toStdString());
    EXPECT_NE(record.id, BackendUpdateRecord::make(configuration(), target()).id);
    // Fields that are still unset are left out of the JSON altogether rather than written as null.
    const auto fresh = record.toJson();
    EXPECT_FALSE(fresh.contains("remote"));
    EXPECT_FALSE(fresh.contains("grant"));
    EXPECT_FALSE(fresh.contains("scope"));
    EXPECT_FALSE(fresh.contains("permissions"));

    // Once every optional field is set, a stored and relaunched record must equal the original.
    // The .5 in expiresAt checks that fractional seconds survive the JSON round trip.
    record.grant = NativeGrant{"client", "access", "refresh", 1.8e9};
    record.remote = true;
    record.permissions = "{}";
    record.changes = {"Add: Jobs (AWS::SQS::Queue)"};
    record.expiresAt = 1'800'000'900.5;
    const auto text = json::write(record.toJson());
    storage = Bytes(text.begin(), text.end());
    EXPECT_EQ(launch()->record(), record);
}

// Removing any one of these keys makes the stored text undecodable. Launch then reports no record
// but does not erase or rewrite the bytes.
TEST_F(UpdaterAccessTest, AStoredRecordThatDoesNotDecodeIsIgnoredUntilTheNextStore) {
    const auto good = BackendUpdateRecord::make(configuration(), target()).toJson();
    for (const char* missing : {"phase", "changes", "expiresAt", "id", "target"}) {
        SCOPED_TRACE(missing);
        Json broken = good;
        broken.erase(missing);
        const auto text = json::write(broken);
        storage = Bytes(text.begin(), text.end());
        EXPECT_EQ(launch()->record(), std::nullopt);
        EXPECT_EQ(storage, Bytes(text.begin(), text.end()));  // left where it was
    }
    // Text that is not JSON at all is treated the same way.
    storage = toBytes("not json");
    EXPECT_EQ(launch()->record(), std::nullopt);

    // Storing with no record writes null, which reads back as no record.
    auto updater = launch();
    // Persisting while no record is loaded writes the literal null, not an empty value.
    updater->persist();
    EXPECT_EQ(storage, toBytes("null"));
    EXPECT_EQ(launch()->record(), std::nullopt);
}

// The boundary is strict: a grant with 61 seconds left is reused, while one with exactly 60 or
// already expired (−5) is not. Replacing a grant means one new sign-in and revoking the old
// refresh token. The new grant (refresh-1 from the fixture) is then stored.
TEST_F(UpdaterAccessTest, SignInReusesAGrantThatLastsMoreThanAMinute) {
    storeNewRecord();
    struct Case {
        double expiresIn;
        bool reused;
    };
    for (const auto& c : {Case{61, true}, Case{60, false}, Case{-5, false}}) {
        SCOPED_TRACE(c.expiresIn);
        // Each case rewrites the stored grant relative to the fake clock, so the remaining time is
        // exactly expiresIn.
        auto record = *stored();
        record.grant = NativeGrant{"client-0", "access-0", "refresh-0", clock.now() + c.expiresIn};
        const auto text = json::write(record.toJson());
        storage = Bytes(text.begin(), text.end());
        // The counters are shared across iterations, so they are reset before each case to count
        // only that case's sign-in and revocation.
        signIns = 0;
        revoked.clear();
        auto updater = launch();
        auto session = runNow(updater->signIn({}));
        ASSERT_TRUE(session);
        EXPECT_EQ(signIns, c.reused ? 0 : 1);
        EXPECT_EQ(revoked, c.reused ? std::vector<std::string>{} : std::vector<std::string>{"refresh-0"});
        EXPECT_EQ(stored()->grant->refresh, c.reused ? "refresh-0" : "refresh-1");
        // A session from sign-in has no update scope until discovery sets one.
        EXPECT_EQ(session->updateScope(), std::nullopt);
    }
}

// A sign-in that lands in an unpaired account stops resume with an error but keeps the grant, and
// offers sign-in again rather than repair. signInAgain drops the grant without revoking it and
// shows the manual-removal instructions. After that, canSignInAgain is false.
TEST_F(UpdaterAccessTest, SignInToAnotherAccountKeepsTheGrantForSignInAgain) {
    storeNewRecord();
    signedInAccount = "210987654321";
    auto updater = launch();
    runNow(updater->resume());
    EXPECT_EQ(errorText(*updater), "Sign in to the AWS account paired with this app.");
    ASSERT_TRUE(stored()->grant);
    EXPECT_TRUE(updater->canSignInAgain());
    EXPECT_FALSE(updater->canRepair());

    updater->signInAgain();
    EXPECT_EQ(errorText(*updater),
              "Sign in to the paired AWS account. Remove the previous Brindle VPN sign-in in that account’s AWS "
              "Connected applications to revoke its access.");
    EXPECT_FALSE(stored()->grant);
    EXPECT_TRUE(revoked.empty());
    EXPECT_FALSE(updater->canSignInAgain());

    // With the paired account back, resume signs in once more (two sign-ins in total), finishes
    // the prepare-phase record and removes it.
    signedInAccount = accountId;
    runNow(updater->resume());
    EXPECT_EQ(updater->error(), std::nullopt);
    EXPECT_EQ(updater->record(), std::nullopt);
    EXPECT_EQ(signIns, 2);
}

// The write failure is set only after resume, so it affects only the store made by signInAgain.
// That store's failure message replaces the account-mismatch error.
TEST_F(UpdaterAccessTest, SignInAgainThatCannotStoreShowsTheStorageFailure) {
    storeNewRecord();
    signedInAccount = "210987654321";
    auto updater = launch();
    runNow(updater->resume());
    writeFailure = "The keychain is locked.";
    updater->signInAgain();
    EXPECT_EQ(errorText(*updater), "The keychain is locked.");
    EXPECT_FALSE(updater->record()->grant);  // dropped in memory all the same
}

// With a page size of 1, the two fixture stacks fall on two DescribeStacks pages.
TEST_F(UpdaterAccessTest, DiscoveryBuildsTheScopeOfTheOneMatchingStack) {
    account.state("cloudformation")["pageSize"] = 1;  // the installation is on the first of two pages
    std::swap(account.state("cloudformation")["stacks"][0], account.state("cloudformation")["stacks"][1]);
    const auto record = BackendUpdateRecord::make(configuration(), target());
    auto session = environment().aws(NativeGrant{"c", "a", "r", 0});
    auto updater = launch();
    const auto scope = runNow(updater->discoverScope(session, record, {}));
    // The scope's identity fields come from the matched stack and its outputs. id and release are
    // copied from the record.
    EXPECT_EQ(scope.stack, stackName);
    EXPECT_EQ(scope.stackID, stackId);
    EXPECT_EQ(scope.account, accountId);
    EXPECT_EQ(scope.table, table);
    EXPECT_EQ(scope.bucket, bucket);
    EXPECT_EQ(scope.installationName, "Home");
    EXPECT_EQ(scope.id, record.id);
    EXPECT_EQ(scope.release, target());
    EXPECT_EQ(scope.templateURL, "");
    EXPECT_EQ(scope.bootstrap, false);
    EXPECT_EQ(scope.lockTime, std::nullopt);
    // The session keeps the scope as it stood before the bucket was verified.
    ASSERT_TRUE(session->updateScope());
    EXPECT_EQ(session->updateScope()->bucket, "");
    EXPECT_EQ(session->updateScope()->bootstrap, std::nullopt);
    // The second page is still fetched, with NextToken "page-1", although the installation was
    // already found on the first. A second match on a later page would therefore be seen.
    const auto pages = account.calls("cloudformation", "DescribeStacks");
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].params, Json::object());
    EXPECT_EQ(pages[1].params, (Json{{"NextToken", "page-1"}}));
}

// Each case alters a fresh copy of the fake CloudFormation state and expects either a specific
// refusal or "<no error>".
TEST_F(UpdaterAccessTest, DiscoveryRefusesStacksItCannotUpdate) {
    const std::string noStack = "Couldn’t identify an idle VPN stack in this account.";
    const std::string migration =
        "This stack needs a separately reviewed migration. Pairing and state have not been changed.";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    // Failures to single out an idle stack in this account and region give noStack. Output or
    // identity mismatches give the migration refusal, and the template-layout and release-bucket
    // checks each have their own message. The accepted cases show a rolled-back stack is idle
    // enough and that "abc" passes the bucket-name rules where "ab" and "Releases" do not.
    const std::vector<Case> cases = {
        {"accepted as it is", [] {}, "<no error>"},
        {"rolled back stack accepted", [&] { stack()["StackStatus"] = "UPDATE_ROLLBACK_COMPLETE"; }, "<no error>"},
        {"two stacks differing by a trailing slash",
         [&] {
             // The copy differs only in name and a trailing slash on ApiUrl. The slash does not
             // tell them apart, so two stacks match and discovery refuses both.
             Json twin = stack();
             twin["StackName"] = "BrindleVPN-copy";
             for (auto& o : twin["Outputs"])
                 if (o["OutputKey"] == "ApiUrl") o["OutputValue"] = std::string(apiURL) + "/";
             account.state("cloudformation")["stacks"].push_back(twin);
         },
         noStack},
        {"no matching stack", [&] { output("ApiUrl") = "https://other.example/"; }, noStack},
        {"update in progress", [&] { stack()["StackStatus"] = "UPDATE_IN_PROGRESS"; }, noStack},
        {"failed rollback", [&] { stack()["StackStatus"] = "UPDATE_ROLLBACK_FAILED"; }, noStack},
        {"status missing", [&] { stack().erase("StackStatus"); }, noStack},
        {"another region",
         [&] { stack()["StackId"] = "arn:aws:cloudformation:us-east-1:123456789012:stack/BrindleVPN/6c1f"; }, noStack},
        {"another account",
         [&] { stack()["StackId"] = "arn:aws:cloudformation:us-west-2:210987654321:stack/BrindleVPN/6c1f"; }, noStack},
        {"not an installation name",
         [&] {
             // Both the name and the name inside the StackId change, so the stack is neither found
             // by the installation's name nor matched by its ARN.
             auto& other = stack();
             other["StackName"] = "Other";
             other["StackId"] = "arn:aws:cloudformation:us-west-2:123456789012:stack/Other/6c1f";
         },
         noStack},
        {"deployment role", [&] { stack()["RoleARN"] = "arn:aws:iam::123456789012:role/deployer"; },
         "This stack uses a deployment role and needs a supported migration."},
        {"core stack name differs", [&] { output("CoreStackName") = "BrindleVPN-core"; }, migration},
        {"protocol version 2", [&] { output("UpdateProtocolVersion") = "2"; }, migration},
        {"already at the target", [&] { output("BackendVersion") = "1.3.0"; }, migration},
        {"version not upgraded from", [&] { output("BackendVersion") = "1.0.0"; }, migration},
        {"unreadable version", [&] { output("BackendVersion") = "1.2"; }, migration},
        {"old stack not in bootstrapFrom",
         [&] {
             // Without both version outputs the stack counts as an old one, which the fixture's
             // target does not accept for bootstrap, so it is refused as a migration.
             eraseOutput("BackendVersion");
             eraseOutput("UpdateProtocolVersion");
         },
         migration},
        {"deployment tag of another installation", [&] { output("DeploymentTag") = "other"; }, migration},
        {"no state table", [&] { output("StateTable") = ""; }, migration},
        {"no installation name", [&] { stack()["Parameters"].erase(0); }, migration},
        {"template of another layout",
         [&] {
             // A template whose architecture metadata is not the supported layout is refused after
             // the stack itself was accepted.
             account.state("cloudformation")["templates"][stackName] =
                 R"({"Metadata":{"BrindleVPNArchitecture":"v0"}})";
         },
         "This stack layout cannot be updated automatically."},
        {"template as a structure",
         [&] {
             // GetTemplate may return the body already parsed as a JSON structure; discovery reads
             // the metadata from it the same way as from text.
             account.state("cloudformation")["templates"][stackName] =
                 Json{{"Metadata", {{"BrindleVPNArchitecture", "single-stack-v1"}}}};
         },
         "<no error>"},
        {"release bucket of another type",
         [&] {
             // The release bucket resource must be of the bucket type; any other type fails
             // storage verification.
             account.state("cloudformation")["resources"][stackName]["ReleaseBucket"]["ResourceType"] =
                 "AWS::SQS::Queue";
         },
         "Couldn’t verify customer release storage."},
        {"release bucket of two characters",
         [&] { account.state("cloudformation")["resources"][stackName]["ReleaseBucket"]["PhysicalResourceId"] = "ab"; },
         "Couldn’t verify customer release storage."},
        {"release bucket with upper case",
         [&] {
             account.state("cloudformation")["resources"][stackName]["ReleaseBucket"]["PhysicalResourceId"] =
                 "Releases";
         },
         "Couldn’t verify customer release storage."},
        {"release bucket of three letters",
         [&] {
             // Three lowercase letters pass the checks that refused two characters and upper case.
             account.state("cloudformation")["resources"][stackName]["ReleaseBucket"]["PhysicalResourceId"] = "abc";
         },
         "<no error>"},
    };
    // A snapshot of the whole service state taken before any case runs, so no case's changes leak
    // into the next.
    const Json original = account.state("cloudformation");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        account.state("cloudformation") = original;
        EXPECT_EQ(discoveryError(c.arrange), c.error);
    }
}

// With no account id in the record, discovery refuses before sending anything. An empty call log
// shows that no request reached the account.
TEST_F(UpdaterAccessTest, DiscoveryNeedsTheInstallationsIdentityBeforeAnyRequest) {
    auto record = BackendUpdateRecord::make(configuration(), target());
    record.configuration.accountId.reset();
    auto session = environment().aws(NativeGrant{"c", "a", "r", 0});
    auto updater = launch();
    try {
        runNow(updater->discoverScope(session, record, {}));
        ADD_FAILURE() << "no error";
    } catch (const KelvoError& e) {
        EXPECT_EQ(e.message(), "This installation needs an owner-reviewed bootstrap upgrade.");
    }
    // Shows the identity check comes before the first request.
    EXPECT_TRUE(account.calls().empty());
}

// makeBootstrapStack gives the installation an old stack, and the policy's target accepts it as a
// bootstrap update.
TEST_F(UpdaterAccessTest, AnOldStackIsABootstrapUpdateOnlyFromAKnownRelease) {
    makeBootstrapStack();
    const auto record = BackendUpdateRecord::make(configuration(), policy->target.value());
    auto session = environment().aws(NativeGrant{"c", "a", "r", 0});
    auto updater = launch();
    EXPECT_EQ(runNow(updater->discoverScope(session, record, {})).bootstrap, true);

    // Same stack and session, but the target's upgradeFrom no longer lists the release that
    // bootstrapFrom maps the stack to.
    auto notListed = record;
    notListed.target.upgradeFrom = {"1.2.0"};  // bootstrapFrom maps to 1.1.0, which is not upgraded from
    EXPECT_THROW(runNow(updater->discoverScope(session, notListed, {})), KelvoError);
}

// Locks are deleted only when their owner field holds this scope's id. Foreign locks are left
// alone, releasing nothing succeeds quietly, and a failed delete stops the release with an error.
TEST_F(UpdaterAccessTest, LocksAreReleasedOnlyWhileTheyAreThisUpdates) {
    BackendUpdateScope scope;
    scope.table = table;
    scope.id = "update-1";
    scope.bootstrap = true;
    auto session = environment().aws(NativeGrant{"c", "a", "r", 0});
    session->setUpdateScope(scope);
    auto updater = launch();
    // The two lock items name their owner differently: requestID on UPDATE_LOCK and owner on
    // OPERATION_LOCK.
    const auto lock = [&](const char* owner) {
        fakes::FakeDynamoDB::putItem(account, table,
                                     Json{{"pk", {{"S", "UPDATE_LOCK"}}}, {"requestID", {{"S", owner}}}});
        fakes::FakeDynamoDB::putItem(account, table,
                                     Json{{"pk", {{"S", "OPERATION_LOCK"}}}, {"owner", {{"S", owner}}}});
    };

    // Both locks belong to another update, so no DeleteItem is sent at all.
    lock("update-2");
    runNow(updater->releaseLocks(session, scope, {}));
    EXPECT_FALSE(lockItem("UPDATE_LOCK").is_null());
    EXPECT_FALSE(lockItem("OPERATION_LOCK").is_null());
    EXPECT_EQ(callCount("DeleteItem"), 0);

    // Both locks now carry this update's id and each costs one DeleteItem, so there are two in
    // total.
    lock("update-1");
    runNow(updater->releaseLocks(session, scope, {}));
    EXPECT_TRUE(lockItem("UPDATE_LOCK").is_null());
    EXPECT_TRUE(lockItem("OPERATION_LOCK").is_null());
    EXPECT_EQ(callCount("DeleteItem"), 2);

    // Nothing left: succeeds without deleting anything.
    runNow(updater->releaseLocks(session, scope, {}));
    EXPECT_EQ(callCount("DeleteItem"), 2);

    // A failed bootstrap-lock release leaves the maintenance lock.
    lock("update-1");
    // failNext makes only the next DeleteItem throw this AWS error, which reaches the caller as a
    // KelvoError.
    account.failNext("dynamodb", "DeleteItem", {"ProvisionedThroughputExceededException", "slow down"});
    EXPECT_THROW(runNow(updater->releaseLocks(session, scope, {})), KelvoError);
    EXPECT_FALSE(lockItem("UPDATE_LOCK").is_null());
}

// Only entries with both a string key and a string value are mapped, and the first occurrence of a
// duplicate key wins. An Outputs value that is not an array, or a document without Outputs, yields
// an empty map.
TEST(StackOutputs, MapsOutputKeysToValues) {
    struct Case {
        const char* stack;
        std::map<std::string, std::string> outputs;
    };
    const std::vector<Case> cases = {
        {R"({"Outputs":[{"OutputKey":"A","OutputValue":"1"},{"OutputKey":"B","OutputValue":"2"}]})",
         {{"A", "1"}, {"B", "2"}}},
        {R"({"Outputs":[{"OutputKey":"A","OutputValue":"1"},{"OutputKey":"A","OutputValue":"2"}]})", {{"A", "1"}}},
        {R"({"Outputs":[{"OutputKey":"A"},{"OutputValue":"2"},{"OutputKey":"C","OutputValue":"3","Description":"d"}]})",
         {{"C", "3"}}},
        {R"({"Outputs":[{"OutputKey":"A","OutputValue":1}]})", {}},
        {R"({"Outputs":{"OutputKey":"A","OutputValue":"1"}})", {}},
        {R"({"Outputs":["A"]})", {}},
        {R"({})", {}},
        {R"([])", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stack);
        EXPECT_EQ(stackOutputs(json::parse(c.stack)), c.outputs);
    }
}

// Each expression is evaluated against a stored item and against a null Json standing for no item.
// On no item only the negated existence checks hold. Comparisons on a missing attribute are false,
// so `expiresAt < :now` is false both ways (100 is not below 99).
TEST(DynamoDBConditions, EvaluateAsDynamoDBDoes) {
    const Json item = json::parse(R"({"pk":{"S":"SESSION"},"desired":{"S":"off"},"retiringServers":{"L":[]},)"
                                  R"("expiresAt":{"N":"100"}})");
    const Json names = json::parse(R"({"#desired":"desired"})");
    const Json values = json::parse(R"({":off":{"S":"off"},":zero":{"N":"0"},":now":{"N":"99"}})");
    struct Case {
        const char* expression;
        bool onItem;
        bool onNothing;
    };
    for (const auto& c : {
             // In the compound case the item satisfies the right side (desired is off and
             // locationSwitch is absent), while no item satisfies the left side.
             Case{"attribute_not_exists(pk)", false, true},
             Case{"attribute_exists(pk)", true, false},
             Case{"#desired = :off", true, false},
             Case{"#desired <> :off", false, true},
             Case{"size(retiringServers) = :zero", true, false},
             Case{"expiresAt < :now", false, false},
             Case{"expiresAt > :now", true, false},
             Case{"attribute_not_exists(pk) OR (#desired = :off AND attribute_not_exists(locationSwitch))", true, true},
             Case{"NOT attribute_exists(locationSwitch)", true, true},
         }) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(fakes::FakeDynamoDB::evaluate(c.expression, item, names, values), c.onItem);
        EXPECT_EQ(fakes::FakeDynamoDB::evaluate(c.expression, Json(), names, values), c.onNothing);
    }
    // An expression-name placeholder with no entry in names is an AWS fault, not a false result.
    EXPECT_THROW(fakes::FakeDynamoDB::evaluate("#missing = :off", item, names, values), fakes::AWSFault);
    // An undefined value placeholder faults the same way.
    EXPECT_THROW(fakes::FakeDynamoDB::evaluate("desired = :unknown", item, names, values), fakes::AWSFault);
}

}  // namespace
}  // namespace kelvo::updatertest
