// The installer's record and model without the network: the stored record's form and what the
// installer restores from it at launch, ending and discarding an installation, and the values the
// setup screen derives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/installer/NativeInstaller.h"
#include "Platform/app/MemoryKeychain.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Errors.h"
#include "tests/Platform/app/AppTestSupport.h"

using namespace kelvo;
using Json = nlohmann::ordered_json;

namespace {

// A fixed origin and a 43-character code, the length the generated tokens have.
InstallInvitation invitation() {
    return {*URL::parse("https://setup.brindlevpn.org"), std::string(43, 'C')};
}

// Marked redeemed, since a record stored with redeemed false is not taken up at launch.
NativeInstallRecord sampleRecord() {
    auto record = NativeInstallRecord::make(invitation());
    record.redeemed = true;
    return record;
}

// A virtual scheduler and an in-memory keychain shared by every launch, so each launch sees what
// earlier ones stored.
struct Model {
    VirtualSleepScheduler scheduler;
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();

    // Writes raw text under the record account, so tests can plant records that encode would never
    // produce.
    void storeText(const std::string& text) {
        KeychainStore::save(toBytes(text), NativeInstaller::recordAccount, false, keychain);
    }
    std::optional<std::string> storedText() const {
        const auto bytes = KeychainStore::read(NativeInstaller::recordAccount, false, keychain);
        return bytes ? std::optional(toString(*bytes)) : std::nullopt;
    }
    // Each call builds a new installer over the same keychain, as a new launch of the application
    // would.
    std::unique_ptr<NativeInstaller> launch() {
        NativeInstallerEnvironment environment;
        environment.scheduler = &scheduler;
        environment.keychain = keychain;
        return std::make_unique<NativeInstaller>(environment);
    }
};

}  // namespace

TEST(NativeInstallRecord, NewRecordsHaveFreshSecretsAKeyAndTheirStackName) {
    const auto a = NativeInstallRecord::make(invitation());
    const auto b = NativeInstallRecord::make(invitation());
    // 43 characters from the URL-safe Base64 alphabet, with no padding.
    const std::regex token("^[A-Za-z0-9_-]{43}$");
    for (const auto* r : {&a, &b}) {
        EXPECT_TRUE(std::regex_match(r->deviceSecret, token));
        EXPECT_TRUE(std::regex_match(r->handoff, token));
        EXPECT_TRUE(std::regex_match(r->status, token));
        // A 12-digit lowercase hex id, from which the stack name is formed.
        EXPECT_TRUE(std::regex_match(r->id, std::regex("^[0-9a-f]{12}$")));
        EXPECT_EQ(r->installerStackName, "BrindleVPNInstaller-" + r->id);
        EXPECT_EQ(r->privateKey.size(), 32u);
        EXPECT_NO_THROW(crypto::P256PrivateKey::fromRaw(r->privateKey));
        EXPECT_TRUE(r->isFresh());
        EXPECT_FALSE(r->redeemed);
    }
    EXPECT_NE(a.deviceSecret, b.deviceSecret);
    // Handoff and status are distinct secrets within one record.
    EXPECT_NE(a.handoff, a.status);
    EXPECT_NE(a.privateKey, b.privateKey);
}

TEST(NativeInstallRecord, JSONKeepsEveryFieldAndLeavesAbsentOnesOut) {
    auto record = sampleRecord();
    record.awsSignup = AWSSignupDetails{"a@example.com", "Home"};
    record.signupSelected = false;
    record.grant = NativeGrant{"client", "access", "refresh", 1'700'000'900.5};
    record.identity = NativeInstallRecord::Strings{
        {"Account", "123456789012"}, {"Arn", "arn:aws:iam::123456789012:root"}, {"UserId", "1"}};
    record.principal = NativeInstallRecord::Strings{{"kind", "root"}};
    record.plan = toBytes(R"({"version":"1.2.0"})");
    record.stackStarted = true;
    record.workerURL = URL::parse("https://abc.lambda-url.us-west-2.on.aws/");
    record.handedOff = true;
    record.pairingURL = URL::parse("https://p1.execute-api.us-west-2.amazonaws.com/");
    record.needsRestart = false;
    // Every optional field set survives encode followed by decode.
    EXPECT_EQ(NativeInstallRecord::decode(record.encode()), record);

    const auto fresh = NativeInstallRecord::make(invitation());
    // Json is ordered_json, so the key list also checks the order encode writes; redeemed,
    // needsRestart and every unset optional field are left out of a fresh record.
    const auto object = Json::parse(fresh.encode());
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"invitation", "deviceSecret", "privateKey", "id", "installerStackName",
                                              "handoff", "status", "stackStarted", "handedOff"}));
    // The private key is stored as Base64 of its raw bytes.
    EXPECT_EQ(object["privateKey"], crypto::base64(fresh.privateKey));
    EXPECT_EQ(object["invitation"],
              Json::parse(R"({"origin":"https://setup.brindlevpn.org","code":")" + std::string(43, 'C') + "\"}"));
}

// Which stored forms are taken up at launch: a missing redeemed or installerStackName is accepted,
// while redeemed false, a missing stackStarted or handedOff, or a key that is not Base64 leave no
// record.
TEST(NativeInstaller, RestoresTheStoredRecordAtLaunch) {
    const auto base = Json::parse(sampleRecord().encode());
    struct Case {
        const char* what;
        std::function<void(Json&)> edit;
        bool restored;
        const char* title;
        std::optional<std::string> error;
    };
    const std::string gone =
        "The previous installer is no longer available. Choose Use a different setup link, then open a new setup code.";
    const Case cases[] = {
        {"redeemed", [](Json&) {}, true, "Set up your VPN", std::nullopt},
        {"older record without redeemed", [](Json& j) { j.erase("redeemed"); }, true, "Set up your VPN", std::nullopt},
        {"without installerStackName", [](Json& j) { j.erase("installerStackName"); }, true, "Set up your VPN",
         std::nullopt},
        {"not redeemed", [](Json& j) { j["redeemed"] = false; }, false, "Set up your VPN", std::nullopt},
        {"without stackStarted", [](Json& j) { j.erase("stackStarted"); }, false, "Set up your VPN", std::nullopt},
        {"without handedOff", [](Json& j) { j.erase("handedOff"); }, false, "Set up your VPN", std::nullopt},
        {"key not Base64", [](Json& j) { j["privateKey"] = "%%%"; }, false, "Set up your VPN", std::nullopt},
        {"handed off", [](Json& j) { j["handedOff"] = true; }, true, "Installing…", std::nullopt},
        {"needs a restart", [](Json& j) { j["needsRestart"] = true; }, true, "Start a fresh setup", gone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Model model;
        auto json = base;
        c.edit(json);
        model.storeText(json.dump());
        const auto installer = model.launch();
        EXPECT_EQ(installer->record().has_value(), c.restored);
        EXPECT_EQ(installer->title(), c.title);
        EXPECT_EQ(installer->error(), c.error);
        // No progress is shown right after a launch, whatever record was restored.
        EXPECT_EQ(installer->progress(), std::nullopt);
        // What was not taken up stays stored as it was.
        EXPECT_EQ(model.storedText(), json.dump());
    }
    Model unreadable;
    unreadable.storeText("{not json");
    EXPECT_FALSE(unreadable.launch()->record());
}

// A package of version 0.6.1 is dropped at launch only when no worker address is stored; 0.7.0,
// text that is not JSON and a numeric version are kept.
TEST(NativeInstaller, DropsAnOldReleasesPackageOnlyBeforeItsWorkerIsKnown) {
    struct Case {
        const char* plan;
        bool worker;
        bool kept;
    };
    for (const auto& c : {Case{R"({"version":"0.6.1"})", false, false}, Case{R"({"version":"0.6.1"})", true, true},
                          Case{R"({"version":"0.7.0"})", false, true}, Case{"not json", false, true},
                          Case{R"({"version":601})", false, true}}) {
        SCOPED_TRACE(c.plan);
        Model model;
        auto record = sampleRecord();
        record.plan = toBytes(c.plan);
        if (c.worker) record.workerURL = URL::parse("https://abc.lambda-url.us-west-2.on.aws/");
        model.storeText(record.encode());
        const auto installer = model.launch();
        ASSERT_TRUE(installer->record());
        EXPECT_EQ(installer->record()->plan.has_value(), c.kept);
        // Launch changes only the record in memory; the stored item keeps the package until the
        // next store.
        EXPECT_TRUE(NativeInstallRecord::decode(*model.storedText()).plan);  // until the next store
    }
}

TEST(NativeInstaller, FinishAndStartOverDeleteTheStoredRecord) {
    Model model;
    model.storeText(sampleRecord().encode());
    auto installer = model.launch();
    // startOver removes the record in memory and the stored item.
    installer->startOver();
    EXPECT_FALSE(installer->record());
    EXPECT_FALSE(model.storedText());

    // A record stored as null (persisted without a record) reads back as none.
    installer->persistRecord();
    EXPECT_EQ(model.storedText(), "null");
    EXPECT_FALSE(model.launch()->record());

    // Finishing succeeds also when the item is gone already.
    model.storeText(sampleRecord().encode());
    installer = model.launch();
    // The item is deleted behind the installer's back before finish is called.
    KeychainStore::deleteItem(KeychainStore::query(NativeInstaller::recordAccount, false), model.keychain);
    installer->finish();
    EXPECT_TRUE(installer->complete());
    EXPECT_EQ(installer->title(), "Ready");
    EXPECT_FALSE(installer->record());
}

// When the keychain refuses, startOver keeps the record and reports, finish and persistRecord
// throw, and launch restores nothing without an error.
TEST(NativeInstaller, KeychainFailuresKeepTheRecord) {
    Model model;
    model.storeText(sampleRecord().encode());
    auto installer = model.launch();
    model.keychain->failWith(-25308);
    installer->startOver();
    EXPECT_TRUE(installer->record());
    EXPECT_EQ(installer->error(), "Couldn’t reset setup. Try again.");
    try {
        installer->finish();
        ADD_FAILURE() << "finished";
    } catch (const KelvoError& e) {
        EXPECT_EQ(e.message(), "Could not remove credentials from the Keychain.");
    }
    EXPECT_FALSE(installer->complete());
    try {
        installer->persistRecord();
        ADD_FAILURE() << "stored";
    } catch (const KelvoError& e) {
        EXPECT_EQ(
            e.message(),
            "Could not save credentials to the Keychain (-25308). Check the app’s signing and Keychain entitlement.");
    }
    // A locked keychain at launch: no record and nothing said.
    EXPECT_FALSE(model.launch()->record());
    // Clears the failure so the keychain works again.
    model.keychain->failWith(0);
}

// The action title, whether an account choice is needed, and whether starting over is offered, for
// records at different phases.
TEST(NativeInstaller, DerivedValuesOfTheSetupScreen) {
    const double now = 1'700'000'000;
    struct Case {
        const char* what;
        std::function<void(NativeInstallRecord&)> edit;
        const char* action;
        bool needsChoice;
        bool canStartOver;  // without an error shown
    };
    const Case cases[] = {
        {"fresh", [](auto&) {}, "Sign in with AWS", true, true},
        {"account chosen", [](auto& r) { r.signupSelected = true; }, "Resume setup", false, true},
        {"grant for 31 s",
         [&](auto& r) {
             // 31 s past now leaves more than 30 s, which is enough for Install; 30 s exactly asks
             // for a new sign-in.
             r.grant = NativeGrant{"c", "a", "r", now + 31};
         },
         "Install", false, false},
        {"grant for 30 s",
         [&](auto& r) {
             r.grant = NativeGrant{"c", "a", "r", now + 30};
         },
         "Sign in to continue", false, false},
        {"stack started", [](auto& r) { r.stackStarted = true; }, "Resume setup", false, false},
        {"handed off with a grant",
         [&](auto& r) {
             r.grant = NativeGrant{"c", "a", "r", now + 600};
             r.handedOff = true;
         },
         "Resume setup", false, false},
        {"needs a restart",
         [](auto& r) {
             // needsRestart set with a started stack still offers starting over, which the check
             // below adds for every record with needsRestart.
             r.stackStarted = true;
             r.needsRestart = true;
         },
         "Resume setup", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto record = sampleRecord();
        c.edit(record);
        EXPECT_EQ(setupActionTitle(record, now), c.action);
        Model model;
        model.storeText(record.encode());
        const auto installer = model.launch();
        EXPECT_EQ(installer->needsAccountChoice(), c.needsChoice);
        // A record with needsRestart true always allows starting over.
        EXPECT_EQ(installer->canStartOver(), c.canStartOver || record.needsRestart == true);
    }
    // Without any record the screen offers the AWS sign-in.
    EXPECT_EQ(setupActionTitle(std::nullopt, now), "Sign in with AWS");

    auto record = sampleRecord();
    Model model;
    model.storeText(record.encode());
    // accountID comes from the identity's "Account" entry and is absent without an identity.
    EXPECT_EQ(model.launch()->accountID(), std::nullopt);
    record.identity = NativeInstallRecord::Strings{{"Account", "123456789012"}};
    model.storeText(record.encode());
    EXPECT_EQ(model.launch()->accountID(), "123456789012");
}

// Only these five upper-case phases map to a progress step; any other phase, including lower case,
// empty, FAILED and EXPIRED, gives none.
TEST(NativeInstallProgress, WorkerPhasesMapExactly) {
    EXPECT_EQ(nativeInstallProgress("RECEIVING"), NativeInstallProgress::handoff);
    EXPECT_EQ(nativeInstallProgress("DEPLOYING"), NativeInstallProgress::deploying);
    EXPECT_EQ(nativeInstallProgress("CUTTING_OFF"), NativeInstallProgress::securing);
    EXPECT_EQ(nativeInstallProgress("REVOKING"), NativeInstallProgress::securing);
    EXPECT_EQ(nativeInstallProgress("COMPLETE"), NativeInstallProgress::pairing);
    for (const char* other : {"FAILED", "EXPIRED", "receiving", "", "WAITING"})
        EXPECT_EQ(nativeInstallProgress(other), std::nullopt) << other;
}
