// The update screens as the user meets them: the "Updates" section's slots in each state of the
// updater and the application model, its controls, the required-update screen and the
// observation that runs once per presentation. Screenshots go to the test artefacts.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "KelvoCore/ConnectionDiagnostics.h"
#include "KelvoMac/api/BackendPolicyResource.h"
#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/shell/MacRootScreens.h"
#include "KelvoMac/updater/BackendUpdateSection.h"
#include "Platform/app/MemoryKeychain.h"
#include "Platform/app/Resources.h"
#include "Platform/app/UserDefaults.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "Platform/core/Json.h"
#include "tests/KelvoMac/shell/ShellTestSupport.h"
#include "tests/KelvoMac/updater/UpdaterFixture.h"

namespace kelvo::updatertest {
namespace {

class SectionTest : public UpdaterFixture {
protected:
    void SetUp() override {
        UpdaterFixture::SetUp();
        policy->schemaVersion = 1;
        policy->appVersion = "2.0.0";
        policy->supportedProtocols = {1};
        policy->minimumBackendVersion = "1.0.0";
        outcome.policy = policy;
    }

    std::unique_ptr<AppModel> makeModel() {
        AppModel::Environment e;
        e.scheduler = &scheduler;
        e.defaults = std::make_shared<MemoryUserDefaults>();
        e.keychain = std::make_shared<MemoryKeychain>();
        e.resources = std::make_shared<MemoryResourceLoader>();
        e.arguments = std::vector<std::string>{};
        e.diagnostics = &diagnostics;
        e.policy = [this]() -> const BackendPolicyOutcome& { return outcome; };
        e.backendUpdates = environment();
        auto model = std::make_unique<AppModel>(std::move(e));
        model->setConfiguration(configuration());
        model->setIsPaired(true);
        model->setLastChecked(clock.now());
        ServerSession session = ServerSession::off();
        session.backend = manifest();
        model->setSession(session);
        return model;
    }

    // The texts of the visible labels and buttons of a widget, in layout order.
    static std::vector<std::string> shown(QWidget* root) {
        test::drainEvents();
        std::vector<std::string> texts;
        for (auto* w : root->findChildren<QWidget*>()) {
            if (w->isHidden() || !w->isVisibleTo(root)) continue;
            if (auto* label = qobject_cast<QLabel*>(w)) texts.push_back(label->text().toStdString());
            if (auto* button = qobject_cast<QAbstractButton*>(w)) texts.push_back(button->text().toStdString());
        }
        return texts;
    }
    template <typename T = QAbstractButton>
    static T* find(QWidget* root, const char* name) {
        return root->findChild<T*>(QString::fromUtf8(name));
    }
    void storeRecord(const char* phase, bool remote = false) {
        auto record = BackendUpdateRecord::make(configuration(), target());
        record.phase = phase;
        if (remote) record.remote = true;
        const auto text = json::write(record.toJson());
        storage = Bytes(text.begin(), text.end());
    }

    VirtualSleepScheduler scheduler;
    QTemporaryDir directory;
    ConnectionDiagnostics diagnostics{directory.path().toStdString(), "app"};
    BackendPolicyOutcome outcome;
};

using ::testing::ElementsAre;

TEST_F(SectionTest, OffersThePoliciesReleaseAndDeploysIt) {
    auto model = makeModel();
    BackendUpdateSection section(*model);
    section.resize(420, 300);
    section.show();
    EXPECT_THAT(shown(&section),
                ElementsAre("Faster reconnects.", "Your VPN will be unavailable briefly. Sign in to AWS if asked.",
                            "Deploy update 1.3.0"));
    test::saveScreenshot(&section, "backend-update-offered");

    QTest::mouseClick(find(&section, "deployBackendUpdate"), Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return !model->backendUpdater()->busy(); }));
    EXPECT_EQ(model->backendUpdater()->message(), "Update complete. Your devices remain paired.");
    EXPECT_EQ(stack()["StackStatus"], "UPDATE_COMPLETE");
}

TEST_F(SectionTest, ABackendThatUpdatesItselfNeedsNoAWSSignIn) {
    auto model = makeModel();
    ServerSession session = model->session();
    session.backend->features.push_back("paired-device-updates");
    model->setSession(session);
    BackendUpdateSection section(*model);
    EXPECT_THAT(shown(&section),
                ElementsAre("Faster reconnects.", "Your VPN will be unavailable briefly.", "Deploy update 1.3.0"));
}

TEST_F(SectionTest, DeployWithoutAConfigurationDoesNothing) {
    auto model = makeModel();
    model->setConfiguration(std::nullopt);
    BackendUpdateSection section(*model);
    section.show();
    QTest::mouseClick(find(&section, "deployBackendUpdate"), Qt::LeftButton);
    test::drainEvents();
    EXPECT_EQ(model->backendUpdater()->record(), std::nullopt);
    EXPECT_EQ(model->backendUpdater()->error(), std::nullopt);
    EXPECT_TRUE(writes.empty());
}

TEST_F(SectionTest, ARecordedUpdateOffersContinueAndCancelWhileItCanBeCancelled) {
    struct Case {
        const char* phase;
        bool remote;
        bool cancellable;
    };
    for (const auto& c : {Case{"creating", false, true}, Case{"review", false, true}, Case{"remote-start", true, true},
                          Case{"verify", false, false}, Case{"remote-execute", true, false}}) {
        SCOPED_TRACE(c.phase);
        storeRecord(c.phase, c.remote);
        auto model = makeModel();
        BackendUpdateSection section(*model);
        section.show();
        if (c.cancellable) {
            EXPECT_THAT(shown(&section), ElementsAre("Continue update", "Cancel update"));
        } else {
            EXPECT_THAT(shown(&section), ElementsAre("Continue update"));
        }
    }
}

TEST_F(SectionTest, FollowsTheUpdaterThroughBusyFailedAndFinished) {
    storeRecord("prepare");
    auto model = makeModel();
    auto* updater = model->backendUpdater();
    BackendUpdateSection section(*model);
    section.resize(420, 300);
    section.show();

    // While the delivery is fetched the section shows the progress row alone.
    std::vector<std::string> whileBusy;
    delivery = [&] {
        section.refresh();
        whileBusy = shown(&section);
        return BackendUpdateDelivery{"{not json", releaseURL, clock.now() + 900};
    };
    QTest::mouseClick(find(&section, "continueBackendUpdate"), Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return !updater->busy(); }));
    EXPECT_THAT(whileBusy, ElementsAre("Preparing your update…"));  // the spinner beside it has no text
    EXPECT_NE(section.findChild<QWidget*>(QStringLiteral("backendUpdateProgress")), nullptr);

    // A failed run: the message, the buttons, then the failure with its details collapsed.
    ASSERT_TRUE(updater->error());
    const std::string error = *updater->error();
    EXPECT_THAT(shown(&section),
                ElementsAre("Preparing your update…", "Continue update", "Cancel update",
                            "The update couldn’t finish. Try again, or contact support if this keeps happening.",
                            "Troubleshooting details"));
    QTest::mouseClick(find<QToolButton>(&section, "backendUpdateDetailsToggle"), Qt::LeftButton);
    EXPECT_EQ(shown(&section).back(), error);
    EXPECT_TRUE(find<QLabel>(&section, "backendUpdateDetails")->textInteractionFlags() & Qt::TextSelectableByMouse);
    test::saveScreenshot(&section, "backend-update-failed");

    // Cancelled: no record, and the policy's offer is back.
    QTest::mouseClick(find(&section, "cancelBackendUpdate"), Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return !updater->record() && !updater->busy(); }));
    EXPECT_THAT(shown(&section),
                ElementsAre("Faster reconnects.", "Your VPN will be unavailable briefly. Sign in to AWS if asked.",
                            "Deploy update 1.3.0"));
}

TEST_F(SectionTest, WithoutARecordTheSectionSaysWhereTheBackendStands) {
    const std::string blocked =
        "Install the latest app to continue. If you’re already up to date, contact support for help.";
    struct Case {
        const char* name;
        std::string minimumBackend;
        std::string installed;
        std::optional<std::string> error;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases = {
        {"up to date", "1.0.0", "1.3.0", std::nullopt, {"You’re up to date."}},
        {"error, nothing offered",
         "1.0.0",
         "1.3.0",
         "Couldn’t reach your VPN.",
         {"Couldn’t check update status. Reopen Settings to try again.", "Troubleshooting details"}},
        {"blocked with an error",
         "2.0.0",
         "1.3.0",
         "Couldn’t reach your VPN.",
         {blocked, "Couldn’t check update status. Reopen Settings to try again.", "Troubleshooting details"}},
        {"blocked", "2.0.0", "1.3.0", std::nullopt, {blocked}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        policy->minimumBackendVersion = c.minimumBackend;
        outcome.policy = policy;
        auto model = makeModel();
        ServerSession session = model->session();
        session.backend = manifest(c.installed);
        model->setSession(session);
        model->backendUpdater()->setError(c.error);
        BackendUpdateSection section(*model);
        section.show();
        EXPECT_EQ(shown(&section), c.texts);
    }
}

TEST_F(SectionTest, RepairIsOfferedAfterAFailureForAReleaseThatKeepsTheServer) {
    auto model = makeModel();
    auto* updater = model->backendUpdater();
    updater->setError("Couldn’t reach your VPN.");
    BackendUpdateSection section(*model);
    section.show();
    ASSERT_NE(find(&section, "repairBackendUpdate"), nullptr);
    EXPECT_THAT(shown(&section),
                ElementsAre("Faster reconnects.", "Your VPN will be unavailable briefly. Sign in to AWS if asked.",
                            "Deploy update 1.3.0", "Repair update with AWS",
                            "Sign in to the AWS account that owns this VPN to install a signed repair. Your devices "
                            "and server are kept. An active update must finish or be cancelled first.",
                            "Couldn’t check update status. Reopen Settings to try again.", "Troubleshooting details"));

    policy->target->requiresServerRebuild = true;
    outcome.policy = policy;
    section.refresh();
    EXPECT_EQ(find(&section, "repairBackendUpdate"), nullptr);
}

TEST_F(SectionTest, SignInAgainAppearsAfterSigningInToAnotherAccount) {
    storeRecord("prepare");
    signedInAccount = "210987654321";
    auto model = makeModel();
    BackendUpdateSection section(*model);
    section.show();
    QTest::mouseClick(find(&section, "continueBackendUpdate"), Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return !model->backendUpdater()->busy(); }));
    test::drainEvents();
    auto* signIn = find(&section, "signInAgainBackendUpdate");
    ASSERT_NE(signIn, nullptr);
    QTest::mouseClick(signIn, Qt::LeftButton);
    test::drainEvents();
    EXPECT_EQ(find(&section, "signInAgainBackendUpdate"), nullptr);
    EXPECT_FALSE(stored()->grant);
}

TEST_F(SectionTest, TheRequiredUpdateScreenRunsItsObservationOncePerPresentation) {
    policy->minimumBackendVersion = "1.3.0";  // 1.2.0 may not connect any more
    outcome.policy = policy;
    auto model = makeModel();
    ServerSession session = model->session();
    session.backend->features.push_back("paired-device-updates");
    model->setSession(session);
    model->setIsPaired(false);
    RequiredBackendUpdateView screen(*model);
    screen.resize(480, 520);
    screen.show();
    test::drainEvents();
    EXPECT_TRUE(remoteCalls.empty());  // unpaired: nothing runs, and the next showing tries again
    // Unpaired, the section has no status to give.
    EXPECT_THAT(shown(&screen), ElementsAre("Update needed", "Update your VPN before starting a new connection.",
                                            "Updates", "You’re up to date.", "Help and settings"));

    screen.hide();
    model->setIsPaired(true);
    screen.show();
    test::drainEvents();
    EXPECT_THAT(remoteCalls, ElementsAre("GET"));  // check asked the backend once
    screen.show();
    test::drainEvents();
    EXPECT_EQ(remoteCalls.size(), 1u);

    EXPECT_THAT(shown(&screen), ElementsAre("Update needed", "Update your VPN before starting a new connection.",
                                            "Updates", "Faster reconnects.", "Your VPN will be unavailable briefly.",
                                            "Deploy update 1.3.0", "Help and settings"));
    test::saveScreenshot(&screen, "required-backend-update");

    screen.hide();  // a new presentation asks again
    screen.show();
    test::drainEvents();
    EXPECT_EQ(remoteCalls.size(), 2u);

    // While a connection is active, "Disconnect VPN" comes first.
    ServerSession running = model->session();
    running.serverState = ServerState::ready;
    model->setSession(running);
    test::drainEvents();
    const auto texts = shown(&screen);
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2], "Disconnect VPN");

    QTest::mouseClick(find(&screen, "helpAndSettings"), Qt::LeftButton);
    EXPECT_TRUE(model->showSettings());
}

TEST_F(SectionTest, TheObservationResumesAStoredUpdateWithoutAnError) {
    storeRecord("prepare");
    auto model = makeModel();
    QWidget settings;
    new BackendUpdateObservation(*model, settings);
    settings.show();
    ASSERT_TRUE(
        test::spinUntil([&] { return !model->backendUpdater()->busy() && !model->backendUpdater()->record(); }));
    EXPECT_EQ(model->backendUpdater()->message(), "Update complete. Your devices remain paired.");

    // With an error shown, the stored update waits for the user.
    storeRecord("prepare");
    auto failed = makeModel();
    failed->backendUpdater()->setError("Couldn’t reach your VPN.");
    QWidget window;
    new BackendUpdateObservation(*failed, window);
    window.show();
    test::drainEvents();
    EXPECT_TRUE(failed->backendUpdater()->record());
    EXPECT_EQ(failed->backendUpdater()->error(), "Couldn’t reach your VPN.");
}

TEST_F(SectionTest, TheSettingsSheetCarriesTheUpdatesSection) {
    auto model = makeModel();
    QDialog sheet;
    QWidget* content = MacRootScreens::application().settings(*model, &sheet);
    if (!content->parent()) content->setParent(&sheet);
    auto* section = content->findChild<BackendUpdateSection*>();
    ASSERT_NE(section, nullptr);
    EXPECT_THAT(shown(section), ::testing::Contains("Deploy update 1.3.0"));
}

}  // namespace
}  // namespace kelvo::updatertest
