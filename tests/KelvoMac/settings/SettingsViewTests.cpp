// The settings sheet's sections, texts and dialogs as a person meets them, on a model without a
// backend: what shows paired and unpaired, the message line, the diagnostics export and the
// application's own update controls.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <fstream>

#include <unistd.h>

#include "KelvoMac/settings/DeviceRowDisclosureStyle.h"
#include "KelvoMac/settings/SettingsAboutSection.h"
#include "KelvoMac/settings/SettingsDeviceRow.h"
#include "KelvoMac/settings/SettingsDevicesSection.h"
#include "KelvoMac/settings/SettingsFormSection.h"
#include "KelvoMac/settings/SettingsShareButton.h"
#include "KelvoMac/shell/MacRootView.h"
#include "KelvoMac/shell/updater/AppcastUpdater.h"
#include "KelvoMac/shell/updater/UpdaterConfiguration.h"
#include "Platform/app/HttpClient.h"
#include "Platform/app/UserDefaults.h"
#include "tests/KelvoMac/settings/SettingsFixture.h"
#include "tests/KelvoMac/settings/TemporaryFolderVariable.h"

namespace kelvo::settingstest {
namespace {

// Checks the settings sheet on the fixture's backend-less model: each test makes the model, shows
// the view, changes model state directly and settles, then reads the widgets and the alerts they
// open. StartedUpdater builds a configured updater whose controller runs on its own clock, HTTP
// client and in-memory defaults. A test moves that updater into the fixture or supplies it to a
// window, and must destroy the view and the updater before the StartedUpdater's other members go.
// UrlCatcher receives the links the desktop would open. Tests that replace a static hook put it
// back before they end.
class SettingsViewTest : public SettingsFixture {};

// A self-updater configured like a release build and started, on its own virtual time.
struct StartedUpdater {
    StartedUpdater() {
        // A fixed 32-byte key, Base64-encoded, so the updater's configuration is complete.
        const std::string key = std::string(QByteArray(32, '\x11').toBase64().constData());
        // Channel, bundle identifier, feed and key make a release configuration; the factory
        // builds the appcast updater with version 1.0.0, build 1, downloads into the temporary
        // folder, and this struct's client, clock and defaults.
        updater = std::make_unique<MacUpdater>(
            std::map<std::string, std::string>{{kUpdateChannelKey, "production"},
                                               {kBundleIdentifierKey, kReleaseBundleIdentifier},
                                               {kUpdateFeedURLKey, "https://updates.brindlevpn.org/linux/appcast.xml"},
                                               {kUpdatePublicKeyKey, key}},
            MacUpdaterEnvironment{}, [this](const UpdaterConfiguration& configuration) {
                return std::make_unique<AppcastUpdater>(
                    AppcastUpdaterSettings{configuration.feedURL, configuration.publicKey, "1.0.0", "1",
                                           downloads.path()},
                    http, clock, defaults);
            });
        // Started here, so every test using this struct gets a started updater.
        updater->start();
        EXPECT_TRUE(updater->isStarted());
    }
    // Declared before updater, so they are built first and destroyed after it; the updater's
    // controller uses them.
    VirtualSleepScheduler clock;
    HttpClient http{clock};
    MemoryUserDefaults defaults;
    QTemporaryDir downloads;
    std::unique_ptr<MacUpdater> updater;
};

}  // namespace

// Receives what the desktop would open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Every URL, in the order opened.
    QList<QUrl> opened;
    // Invokable so QDesktopServices can call it by the name "open".
    Q_INVOKABLE void open(const QUrl& url) { opened.append(url); }
};

namespace {

TEST_F(SettingsViewTest, UnpairedOffersRecoveryInsteadOfTheInstallationSections) {
    makeModel();
    showView();
    screenshot(view.get(), QStringLiteral("settings-unpaired"));
    // Unpaired, the export can be prepared but there is nothing to share yet, and the paired
    // sections give way to recovery.
    EXPECT_TRUE(view->prepareExportButton()->isVisible());
    EXPECT_FALSE(view->shareDiagnosticsButton()->isVisible());
    EXPECT_FALSE(view->pairedSections()->isVisible());
    EXPECT_TRUE(view->recoverButton()->isVisible());
    EXPECT_EQ(view->recoverButton()->text(), "Recover with AWS");
    EXPECT_TRUE(view->about()->isVisible());
    EXPECT_FALSE(view->messageLabel()->isVisible());

    // "Recover with AWS" closes the sheet first, then recovery runs on its own.
    click(view->recoverButton());
    // The dismiss action ran once.
    EXPECT_EQ(dismissed, 1);

    // Pairing brings the sections; the recovery entry goes.
    paired();
    EXPECT_TRUE(view->pairedSections()->isVisible());
    EXPECT_TRUE(view->devices()->isVisible());
    EXPECT_FALSE(view->recoverButton()->isVisible());
}

TEST_F(SettingsViewTest, AccountRowOnlyWithAnAccountId) {
    makeModel();
    showView();
    paired(testDeployment("123456789012"));
    ASSERT_TRUE(view->accountSection()->isVisible());
    EXPECT_EQ(view->accountSection()->findChild<QLabel*>(QStringLiteral("awsAccountValue"))->text(), "123456789012");
    screenshot(view.get(), QStringLiteral("settings-paired"));

    // Dropping the account id hides the account section.
    model->setConfiguration(testDeployment(std::nullopt));
    settle();
    EXPECT_FALSE(view->accountSection()->isVisible());
}

TEST_F(SettingsViewTest, MessageLineChoosesThePairingNoticeThenErrorsAndHidesSuccess) {
    makeModel();
    showView();
    struct Case {
        const char* name;
        std::optional<std::string> notice, statusError, message;
        bool success;
        std::optional<QString> shown;
    };
    // Precedence: pairing notice first, then status error, then message; a success message alone
    // is hidden.
    const Case cases[] = {
        {"nothing", {}, {}, {}, false, std::nullopt},
        {"notice over a success", "Pairing closed.", {}, "Device added.", true, QStringLiteral("Pairing closed.")},
        {"success alone", {}, {}, "Server stopped.", true, std::nullopt},
        {"status error over a message",
         {},
         "Status unavailable.",
         "Something else.",
         false,
         QStringLiteral("Status unavailable.")},
        {"message",
         {},
         {},
         "Deletion unconfirmed. Check status.",
         false,
         QStringLiteral("Deletion unconfirmed. Check status.")},
    };
    // Each case sets all four fields, so nothing from an earlier case carries over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model->setPairingNotice(c.notice);
        model->setStatusError(c.statusError);
        model->setMessage(c.message);
        model->setMessageIsSuccess(c.success);
        settle();
        EXPECT_EQ(view->messageLabel()->isVisible(), c.shown.has_value());
        if (c.shown) {
            EXPECT_EQ(view->messageLabel()->text(), *c.shown);
        }
    }
}

TEST_F(SettingsViewTest, AFailedExportKeepsTheEarlierFileOffered) {
    QTemporaryDir temporary;
    // The export goes into the folder this variable names; pointing it at a missing folder below
    // makes the export fail.
    TemporaryFolderVariable temporaryVariable(temporary.path());
    makeModel();
    showView();

    click(view->prepareExportButton());
    ASSERT_TRUE(view->diagnosticExport());
    const auto first = *view->diagnosticExport();
    EXPECT_TRUE(view->shareDiagnosticsButton()->isVisible());
    EXPECT_EQ(view->shareDiagnosticsButton()->sharedFile().toStdString(), first.string());
    EXPECT_FALSE(view->diagnosticErrorLabel()->isVisible());
    std::ifstream exported(first);
    std::string line;
    std::getline(exported, line);
    // The export's first line records the export request.
    EXPECT_NE(line.find("\"export_requested\""), std::string::npos) << line;

    // No temporary folder to write to: the error shows under the earlier file.
    temporaryVariable.set(temporary.path() + QStringLiteral("/missing"));
    click(view->prepareExportButton());
    // A failed export keeps the earlier file as the one offered.
    EXPECT_EQ(view->diagnosticExport(), first);
    EXPECT_TRUE(view->shareDiagnosticsButton()->isVisible());
    ASSERT_TRUE(view->diagnosticErrorLabel()->isVisible());
    EXPECT_EQ(view->diagnosticErrorLabel()->text(), "Couldn’t prepare diagnostics. Try again.");
    screenshot(view.get(), QStringLiteral("settings-export-failed"));

    // Back on the real folder, a new export clears the error.
    temporaryVariable.set(temporary.path());
    click(view->prepareExportButton());
    EXPECT_FALSE(view->diagnosticErrorLabel()->isVisible());
    EXPECT_TRUE(view->shareDiagnosticsButton()->isVisible());
}

TEST_F(SettingsViewTest, SavingTheExportReplacesAFileOnlyWhenComplete) {
    QTemporaryDir temporary;
    TemporaryFolderVariable temporaryVariable(temporary.path());
    makeModel();
    showView();
    click(view->prepareExportButton());
    auto* share = view->shareDiagnosticsButton();

    // Copy: the file's location and its text.
    share->copyToClipboard();
    const QMimeData* copied = QApplication::clipboard()->mimeData();
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->urls(), QList<QUrl>{QUrl::fromLocalFile(share->sharedFile())});
    EXPECT_TRUE(copied->text().contains(QStringLiteral("export_requested")));

    QString target = temporary.filePath(QStringLiteral("saved.jsonl"));
    // The chooser checks the suggested name and answers at once with `target`, captured by
    // reference so later changes to it take effect.
    SettingsShareButton::setSaveLocationChooser(
        [&](QWidget*, const QString& suggested, std::function<void(QString)> done) {
            EXPECT_EQ(suggested, "BrindleVPN-diagnostics.jsonl");
            done(target);
        });
    QSignalSpy failed(share, &SettingsShareButton::saveFailed);
    share->saveToFile();
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(saved.readAll().contains("export_requested"));
    EXPECT_EQ(failed.count(), 0);

    // A folder the user cannot write to: a clear sentence, and nothing else changes.
    QDir(temporary.path()).mkdir(QStringLiteral("locked"));
    // Owner read and execute only, so nothing can be created inside.
    QFile::setPermissions(temporary.filePath(QStringLiteral("locked")), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    target = temporary.filePath(QStringLiteral("locked/saved.jsonl"));
    // Root passes permission checks, so this case runs only for other users.
    if (::geteuid() != 0) {  // root writes anywhere
        share->saveToFile();
        ASSERT_EQ(failed.count(), 1);
        EXPECT_EQ(failed.front().front().toString(),
                  "Couldn’t save to that location. Choose a folder you can write to.");
        auto* alert = openAlert(QStringLiteral("shareSaveFailedAlert"));
        ASSERT_NE(alert, nullptr);
        answer(alert, QStringLiteral("OK"));
        // Cleared so the next check counts from zero.
        failed.clear();
    }
    // A target that is a folder is never written through.
    target = temporary.filePath(QStringLiteral("locked"));
    // A folder as the target fails too and stays a folder.
    share->saveToFile();
    EXPECT_EQ(failed.count(), 1);
    EXPECT_TRUE(QFileInfo(target).isDir());
    if (auto* alert = openAlert(QStringLiteral("shareSaveFailedAlert"))) answer(alert, QStringLiteral("OK"));
    // The chooser captures this test's locals, so it is removed before they go.
    SettingsShareButton::setSaveLocationChooser(nullptr);
}

TEST_F(SettingsViewTest, AboutLinksVersionAndAnUnconfiguredUpdater) {
    makeModel();
    showView();
    auto* about = view->about();
    // Links go to the desktop's handler; a catcher stands in for it.
    UrlCatcher catcher;
    // Both schemes go to the catcher while the four links are clicked; the handlers are removed
    // before the catcher is destroyed.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &catcher, "open");
    for (const char* title : {"OpenVPN source", "Privacy Policy", "Terms of Service", "Contact support"})
        click(about->link(QString::fromUtf8(title)));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
    // The links arrive in click order, matching those set in SetUp.
    EXPECT_EQ(catcher.opened, (QList<QUrl>{QUrl(QStringLiteral("https://example.org/source")),
                                           QUrl(QStringLiteral("https://example.org/privacy")),
                                           QUrl(QStringLiteral("https://example.org/terms")),
                                           QUrl(QStringLiteral("mailto:help@example.org"))}));

    EXPECT_EQ(about->versionLabel()->objectName(), "appBuildNumber");
    EXPECT_FALSE(about->versionLabel()->text().isEmpty());

    // The fixture's updater is not configured: button disabled, toggle hidden, status shown.
    EXPECT_FALSE(about->checkForUpdatesButton()->isEnabled());
    EXPECT_EQ(about->checkForUpdatesButton()->text(), "Check for Updates…");
    EXPECT_FALSE(about->automaticChecksToggle()->isVisible());
    ASSERT_TRUE(about->updaterStatusLabel()->isVisible());
    EXPECT_EQ(about->updaterStatusLabel()->text(), "Updates are not configured for this build.");
}

TEST_F(SettingsViewTest, TheAutomaticCheckToggleWritesTheUpdaterAndShowsTheWrapper) {
    StartedUpdater started;
    // Moved into the fixture before showView, so the view uses the started updater.
    updates = std::move(started.updater);
    makeModel();
    showView();
    auto* toggle = view->about()->automaticChecksToggle();
    ASSERT_TRUE(toggle->isVisible());
    EXPECT_FALSE(view->about()->updaterStatusLabel()->isVisible());
    EXPECT_TRUE(view->about()->checkForUpdatesButton()->isEnabled());
    // Automatic checks start on.
    EXPECT_TRUE(toggle->isChecked());

    click(toggle);
    EXPECT_FALSE(updates->automaticallyChecksForUpdates());
    EXPECT_FALSE(toggle->isChecked());
    // Unchecking writes false through the updater to its defaults.
    EXPECT_EQ(started.defaults.boolean(AppcastUpdater::kAutomaticChecksKey), false);
    // The view and updater are destroyed here, while `started`'s clock, client and defaults still
    // exist.
    view.reset();
    updates.reset();
}

TEST_F(SettingsViewTest, TheMainWindowsSheetShowsTheSettingsWithTheSuppliedUpdater) {
    StartedUpdater started;
    makeModel();
    QWidget window;
    window.resize(880, 700);
    // The root view takes the updater supplied on its window.
    MacUpdater::supply(&window, started.updater.get());
    // Parented to the window, which owns and deletes it.
    auto* root = new MacRootView(*model, &window);
    root->resize(window.size());
    window.show();
    settle();

    model->setShowSettings(true);
    // The sheet appears after event-loop turns on real time.
    ASSERT_TRUE(spinUntil([&] { return root->settingsSheet() && root->settingsSheet()->isVisible(); }));
    auto* settings = root->settingsSheet()->findChild<MacSettingsView*>();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(root->settingsSheet()->size(), QSize(540, 640));
    EXPECT_TRUE(settings->about()->automaticChecksToggle()->isVisible());  // the supplied, started updater
    screenshot(root->settingsSheet(), QStringLiteral("settings-sheet"));

    click(settings->doneButton());
    // Done clears showSettings and removes the sheet.
    ASSERT_TRUE(spinUntil([&] { return !model->showSettings() && !root->settingsSheet(); }));

    // Escape closes it too.
    model->setShowSettings(true);
    ASSERT_TRUE(spinUntil([&] { return root->settingsSheet() && root->settingsSheet()->isVisible(); }));
    // Escape is sent to the view inside the sheet.
    QTest::keyClick(root->settingsSheet()->findChild<MacSettingsView*>(), Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return !model->showSettings(); }));
}

TEST_F(SettingsViewTest, ForgetWhileConnectingChangesNothingAndClosesTheSheet) {
    makeModel();
    showView();
    paired();
    model->setPendingStart(true);  // a start is outstanding: the model is not idle
    settle();
    auto rows = view->devices()->rows();
    ASSERT_EQ(rows.size(), 1u);  // the placeholder for this computer
    EXPECT_EQ(rows[0]->nameLabel()->text(), "This computer");
    rows[0]->disclosure()->setExpanded(true);
    settle();
    // The placeholder row's forget button is disabled while a start is pending.
    EXPECT_FALSE(rows[0]->actionButton()->isEnabled());

    // The dialog itself can still be opened (the row disables only its own button).
    view->askToForget();
    auto* alert = openAlert(QStringLiteral("forgetDeviceAlert"));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "Forget this computer?");
    EXPECT_EQ(alert->informativeText(), "Removes the key saved on this computer. Other devices keep access.");
    EXPECT_EQ(buttonTexts(alert), (QStringList{"Forget", "Cancel"}));
    answer(alert, QStringLiteral("Forget"));
    // Forget with a start outstanding only sets a message; the model stays paired, and the sheet
    // still closes once.
    EXPECT_EQ(model->message(), "Disconnect before forgetting this device.");
    EXPECT_TRUE(model->isPaired());
    EXPECT_EQ(dismissed, 1);
}

TEST_F(SettingsViewTest, EscapeOnRemoveDeviceRemovesNothing) {
    makeModel();
    showView();
    paired();
    // Two devices given directly; the second is the removal target.
    model->setDevices({PairedDevice{"key-mac", "Laptop", true, 1.0}, PairedDevice{"key-phone", "Phone", false, 2.0}});
    settle();
    view->askToRemove(model->devices()[1]);
    // askToRemove records the target before the alert is answered.
    EXPECT_TRUE(view->removeTarget());
    auto* alert = openAlert(QStringLiteral("removeDeviceAlert"));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "Remove device?");
    EXPECT_EQ(alert->informativeText(), "This device will lose VPN access.");
    EXPECT_EQ(buttonTexts(alert), (QStringList{"Remove", "Cancel"}));
    // Escape dismisses the alert as Cancel would: target cleared, no removal started, sheet not
    // dismissed.
    QTest::keyClick(alert, Qt::Key_Escape);
    settle();
    EXPECT_FALSE(view->removeTarget());
    EXPECT_EQ(model->removingDeviceID(), std::nullopt);
    EXPECT_EQ(dismissed, 0);
}

}  // namespace
}  // namespace kelvo::settingstest

#include "SettingsViewTests.moc"
