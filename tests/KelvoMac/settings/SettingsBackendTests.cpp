// The settings sheet of a paired computer against the fake installation: adding a device through
// the code sheet until it is listed, removing devices, the server settings with their cost
// confirmations and refusals, and deleting the server.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include <nlohmann/json.hpp>

#include "KelvoMac/settings/DeleteServerButton.h"
#include "KelvoMac/settings/DeviceRowDisclosureStyle.h"
#include "KelvoMac/settings/MacPairingCode.h"
#include "KelvoMac/settings/MacSettingsView.h"
#include "KelvoMac/settings/ServerPreferencesSection.h"
#include "KelvoMac/settings/SettingsDeviceRow.h"
#include "KelvoMac/settings/SettingsDevicesSection.h"
#include "KelvoMac/settings/SettingsFormSection.h"
#include "KelvoMac/settings/SettingsServersSection.h"
#include "KelvoMac/shell/updater/MacUpdater.h"
#include "Platform/core/Crypto.h"
#include "tests/KelvoMac/pairing/PairingFlowFixture.h"
#include "tests/KelvoMac/settings/SettingsTestSupport.h"

namespace kelvo::settingstest {

// Exercises the settings view over the pairing fixture's approver model, with a fake installation
// and a backend whose replies a test can script. Each test builds the view through showView, which
// waits until the device list and the server settings have been read. It then acts through click
// and answer, and waits on model state with until, which drives the fixture and then settles the
// event loop. Outcomes are checked both on the widgets and on the requests the backend recorded,
// by method and path. A scripted reply must be in place before the action that sends its request.
std::string decodeWithZbar(const QImage& image);

namespace {

// The view is created per test by showView rather than in SetUp, so a test can first pair extra
// devices, start a session or script a failing reply.
class SettingsBackendTest : public pairingtest::PairingFlowFixture {
protected:
    // The view is built on *approver and on this fixture's updater, so it is destroyed first,
    // before the pairing fixture's own teardown runs.
    void TearDown() override {
        view.reset();
        PairingFlowFixture::TearDown();
    }
    // The approver's sheet, shown: it loads the device list and the server settings.
    void showView() {
        // The dismiss action only counts its calls in `dismissed`.
        view = std::make_unique<MacSettingsView>(*approver, updates, [this] { ++dismissed; });
        view->resize(540, 640);
        view->show();
        settle();
        // Either outcome of the settings load ends the wait, so a test that scripts a refused
        // settings GET still gets its view; the device list must hold at least one device.
        ASSERT_TRUE(drive([&] {
            return !approver->devices().empty() &&
                   (approver->serverPreferencesLoaded() || approver->serverPreferencesError());
        }));
        // The second settle lets the widgets pick up what the load changed.
        settle();
    }
    // Names in the order the rows show them, so the comparisons below also check order.
    QStringList rowNames() {
        QStringList names;
        for (auto* row : view->devices()->rows()) names << row->nameLabel()->text();
        return names;
    }
    // Drives until `done` holds, then lets the observers refresh.
    void until(const std::function<bool()>& done) {
        // A failed ASSERT inside a helper returns only from the helper, as in showView; the
        // calling test goes on.
        ASSERT_TRUE(drive(done));
        settle();
    }
    // Every PUT to /server-settings recorded so far, in order, so its size counts the saves made
    // across the whole test and back() is the latest.
    QList<QByteArray> puts() {
        QList<QByteArray> bodies;
        for (const auto& request : received("PUT", "/server-settings")) bodies << request.body;
        return bodies;
    }

    // An updater with an empty configuration and no controller factory; the view needs one, and
    // nothing here touches updates.
    MacUpdater updates{{}, MacUpdaterEnvironment{}, MacUpdater::ControllerFactory{}};
    std::unique_ptr<MacSettingsView> view;
    int dismissed = 0;
};

TEST_F(SettingsBackendTest, ADeviceAddedThroughTheCodeSheetIsListedOnceApproved) {
    showView();
    EXPECT_EQ(rowNames(), QStringList{"Test Mac"});

    click(view->devices()->addDeviceButton());
    // Waits for the backend's pairing window to read "open" before the code is asked for.
    until([&] { return approver->pairingWindow() && approver->pairingWindow()->state == "open"; });
    click(view->devices()->showCodeButton());
    auto* sheet = view->pairingCodeSheet();
    ASSERT_NE(sheet, nullptr);
    // The sheet fills in its image or an error later; spinUntil runs the event loop on real time,
    // up to its 60-second guard.
    ASSERT_TRUE(spinUntil([&] { return sheet->image() || sheet->error(); }));
    // On failure the message carries the sheet's error text, or nothing when there is none.
    ASSERT_TRUE(sheet->image()) << sheet->error().value_or(QString()).toStdString();
    screenshot(sheet, QStringLiteral("add-device-code"));

    // The other device scans the code and proposes itself.
    const std::string scanned = decodeWithZbar(*sheet->image());
    // An empty result means the image could not be read back.
    ASSERT_FALSE(scanned.empty());
    // The newcomer redeems the decoded link and should then hold a pending enrollment; otherwise
    // its pairing notice explains why.
    run(newcomer->redeemSetupLink(scanned));
    ASSERT_TRUE(newcomer->pendingEnrollment()) << newcomer->pairingNotice().value_or("");

    // The approver's window is re-read: the newcomer waits for review.
    run(approver->refreshPairing());
    settle();
    // Exactly one newcomer waits, so exactly one review button, named after it.
    const auto reviews = view->devices()->reviewButtons();
    ASSERT_EQ(reviews.size(), 1u);
    EXPECT_EQ(reviews.front()->text(), "Review Test Laptop");
    click(reviews.front());
    // Clicking review records which approval is requested; the test then approves it through the
    // model rather than the prompt.
    ASSERT_TRUE(approver->requestedPairingApproval());

    // The approval prompt's "Approve" (its own tests cover the prompt).
    run(approver->approvePhoneProposal(*approver->requestedPairingApproval()));
    settle();
    // Once the approval lands, the newcomer's row follows this computer's and the message line
    // reports the addition.
    EXPECT_EQ(rowNames(), (QStringList{"Test Mac", "Test Laptop"}));
    EXPECT_EQ(view->messageLine(), QStringLiteral("Device added."));
    screenshot(view.get(), QStringLiteral("add-device-listed"));

    // The approval ends the window, which closes the code sheet and offers "Add device" again.
    EXPECT_FALSE(view->presentedPairingCode());
    // click asserts visibility, so this also proves a second round can start.
    EXPECT_TRUE(view->devices()->addDeviceButton()->isVisible());

    // A window opened again can be cancelled.
    click(view->devices()->addDeviceButton());
    until([&] { return approver->pairingWindow() && approver->pairingWindow()->state == "open"; });
    // Cancelling asks the backend to close the window; the wait ends when the approver no longer
    // has one.
    click(view->devices()->cancelPairingButton());
    until([&] { return !approver->pairingWindow(); });
    EXPECT_TRUE(view->devices()->addDeviceButton()->isVisible());
}

TEST_F(SettingsBackendTest, RemovingADeviceAsksFirstAndAGoneDeviceReportsIt) {
    const auto phone = crypto::P256PrivateKey::generate();
    // The phone is paired straight into the installation before the view loads, so the first load
    // already lists it, after this computer.
    const auto phoneId =
        installation().pairDevice(phone.publicKey().x963(), QStringLiteral("Phone"), scheduler.clock().now() + 5);
    showView();
    ASSERT_EQ(rowNames(), (QStringList{"Test Mac", "Phone"}));
    auto* row = view->devices()->rows()[1];
    // Expanded first so the row's action button can be clicked; click asserts the widget is
    // visible.
    row->disclosure()->setExpanded(true);
    settle();

    click(row->actionButton());
    auto* alert = openAlert(QStringLiteral("removeDeviceAlert"));
    ASSERT_NE(alert, nullptr);
    answer(alert, QStringLiteral("Cancel"));
    // Cancel sends no DELETE for the phone.
    EXPECT_TRUE(received("DELETE", QByteArray("/devices/") + QByteArray::fromStdString(phoneId)).isEmpty());

    click(row->actionButton());
    alert = openAlert(QStringLiteral("removeDeviceAlert"));
    ASSERT_NE(alert, nullptr);
    answer(alert, QStringLiteral("Remove"));
    // The wait needs both the removal to finish and the list to drop to one entry.
    until([&] { return !approver->removingDeviceID() && approver->devices().size() == 1; });
    // Exactly one DELETE went out, and the installation no longer pairs the phone.
    EXPECT_EQ(received("DELETE", QByteArray("/devices/") + QByteArray::fromStdString(phoneId)).size(), 1);
    EXPECT_EQ(rowNames(), QStringList{"Test Mac"});
    EXPECT_FALSE(installation().isPaired(phoneId));

    // A device another computer removed meanwhile: the list still shows it until the refusal.
    const auto tablet = crypto::P256PrivateKey::generate();
    const auto tabletId =
        installation().pairDevice(tablet.publicKey().x963(), QStringLiteral("Tablet"), scheduler.clock().now() + 6);
    // The tablet is loaded into the model, then revoked in the installation behind its back, so
    // the model still lists it as the second device.
    run(approver->loadDevices());
    settle();
    installation().revokeDevice(tabletId);
    // askToRemove is called directly with that stale entry, skipping the row and its disclosure.
    view->askToRemove(approver->devices()[1]);
    alert = openAlert(QStringLiteral("removeDeviceAlert"));
    ASSERT_NE(alert, nullptr);
    answer(alert, QStringLiteral("Remove"));
    // The refusal ends the removal and leaves a non-empty error under the devices.
    until([&] { return !approver->removingDeviceID(); });
    ASSERT_TRUE(view->devices()->errorLabel()->isVisible());
    EXPECT_FALSE(view->devices()->errorLabel()->text().isEmpty());
    screenshot(view.get(), QStringLiteral("remove-gone-device"));
}

TEST_F(SettingsBackendTest, ServerSettingsAreSentOnlyAfterTheCostConfirmation) {
    showView();
    auto* preferences = view->serverPreferences();
    auto* toggle = preferences->fastConnectionToggle();
    auto* picker = preferences->shutdownPicker();
    // The toggle starts enabled and off, since the settings loaded.
    ASSERT_TRUE(toggle->isEnabled());
    EXPECT_FALSE(toggle->isChecked());
    const auto stored = approver->serverPreferences();

    // Fast connection on: confirmed first; "Cancel" sends nothing and the toggle stays off.
    click(toggle);
    auto* alert = openAlert(QStringLiteral("keepServerRunningAlert"));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "Keep your server running?");
    EXPECT_EQ(alert->informativeText(),
              "Automatic shutdown will be off. Your server stays running until you stop it manually. About "
              "US$10.30/month running 24/7 in Oregon, including disk. Prices vary by location; data and tax are "
              "extra.");
    EXPECT_EQ(buttonTexts(alert), (QStringList{"Cancel", "Confirm"}));
    EXPECT_FALSE(toggle->isChecked());
    answer(alert, QStringLiteral("Cancel"));
    // Cancel leaves no PUT and nothing pending.
    EXPECT_TRUE(puts().isEmpty());
    EXPECT_FALSE(preferences->pending());

    click(toggle);
    alert = openAlert(QStringLiteral("keepServerRunningAlert"));
    ASSERT_NE(alert, nullptr);
    answer(alert, QStringLiteral("Confirm"));
    // Confirm sends one PUT; the wait ends when the model stores fastConnection and the save is
    // done.
    until([&] { return !approver->savingServerPreferences() && approver->serverPreferences().fastConnection; });
    ASSERT_EQ(puts().size(), 1);
    // Parsed JSON is compared so key order and spacing don't matter; fast connection goes out with
    // shutdownHours 0.
    EXPECT_EQ(nlohmann::json::parse(puts().back().toStdString()),
              nlohmann::json::parse(R"({"fastConnection":true,"shutdownHours":0})"));
    EXPECT_TRUE(toggle->isChecked());
    // With fast connection on, the shutdown picker gives way to the "off" row.
    EXPECT_TRUE(preferences->shutdownOffRow()->isVisible());
    EXPECT_FALSE(picker->isVisible());
    // Only the footer's first 30 characters are checked.
    EXPECT_EQ(preferences->connectionSection()->footer().left(30), "Fast connection keeps your ser");
    screenshot(view.get(), QStringLiteral("server-settings-fast"));

    // Off again: 8 hours, at once.
    click(toggle);
    // Turning it off sends at once with no alert; the stored value comes back as 8 hours.
    until([&] { return !approver->savingServerPreferences() && !approver->serverPreferences().fastConnection; });
    ASSERT_EQ(puts().size(), 2);
    EXPECT_EQ(approver->serverPreferences(), (ServerPreferences{false, 8}));
    EXPECT_EQ(picker->currentText(), "8 hours");

    // Lower: at once. Higher: "A longer time limit…", then sent on "Confirm".
    picker->setCurrentIndex(picker->findText(QStringLiteral("2 hours")));
    // setCurrentIndex does not emit activated, which Qt sends only for user choices, so the test
    // emits it for the pick; lowering from 8 to 2 hours needs no confirmation and is the third
    // PUT.
    Q_EMIT picker->activated(picker->currentIndex());
    until([&] { return !approver->savingServerPreferences() && approver->serverPreferences().shutdownHours == 2; });
    EXPECT_EQ(puts().size(), 3);
    // activated is emitted with the index of 12 hours while the current index stays at 2 hours; a
    // raise opens the alert instead of saving.
    Q_EMIT picker->activated(picker->findText(QStringLiteral("12 hours")));
    alert = openAlert(QStringLiteral("keepServerRunningAlert"));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->informativeText(), "A longer time limit can increase AWS costs. Changes apply next session.");
    EXPECT_EQ(picker->currentText(), "2 hours");  // the controls show the backend's value meanwhile
    // Confirm sends the raise as the fourth PUT.
    answer(alert, QStringLiteral("Confirm"));
    until([&] { return !approver->savingServerPreferences() && approver->serverPreferences().shutdownHours == 12; });
    EXPECT_EQ(puts().size(), 4);
    (void)stored;
}

TEST_F(SettingsBackendTest, RefusedSettingsKeepTheStoredValuesAndRetryReloads) {
    // The scripted settings reply has no shutdownHours; the view treats it as a failed load,
    // disables both controls and shows the picker at 8 hours. The retry below loads normally, so
    // this reply serves the first GET only.
    backend->script("GET", "/server-settings", fakes::CannedReply::json(200, R"({"fastConnection":true})"));
    showView();
    auto* preferences = view->serverPreferences();
    EXPECT_FALSE(preferences->fastConnectionToggle()->isEnabled());
    EXPECT_FALSE(preferences->shutdownPicker()->isEnabled());
    EXPECT_EQ(preferences->shutdownPicker()->currentText(), "8 hours");
    ASSERT_TRUE(preferences->errorLabel()->isVisible());
    EXPECT_EQ(preferences->errorLabel()->text(), "Couldn’t load server settings. Try again.");

    // Retry reads the settings again; the error hides and the toggle enables.
    click(preferences->retryButton());
    until([&] { return approver->serverPreferencesLoaded(); });
    EXPECT_FALSE(preferences->errorLabel()->isVisible());
    EXPECT_TRUE(preferences->fastConnectionToggle()->isEnabled());

    // A refused save: the message, and the controls return to what the backend holds.
    const auto before = approver->serverPreferences();
    // The next save is refused with a 500.
    backend->script("PUT", "/server-settings", fakes::CannedReply::message(500, QStringLiteral("Internal error")));
    // The pick is sent without an alert, and the wait ends on the save error.
    Q_EMIT preferences->shutdownPicker()->activated(preferences->shutdownPicker()->findText(QStringLiteral("1 hour")));
    until([&] { return approver->serverPreferencesError().has_value() && !approver->savingServerPreferences(); });
    EXPECT_EQ(preferences->errorLabel()->text(), "Couldn’t save settings. Try again.");
    EXPECT_EQ(approver->serverPreferences(), before);
    // The picker's item data holds the hours as an integer, which must match the stored value
    // again.
    EXPECT_EQ(preferences->shutdownPicker()->currentData().toLongLong(), before.shutdownHours);
    screenshot(view.get(), QStringLiteral("server-settings-refused"));
}

TEST_F(SettingsBackendTest, TheServerIsDeletedOnlyAfterItsConfirmation) {
    // With auto-advance on, the fake installation moves the new session along without the test
    // stepping it, so the view finds it "Running".
    installation().setAutoAdvance(true);
    // A session is started in us-west-2 and the status read, so the servers section has a current
    // server when the view loads.
    run(approver->client()->startSession(AppModel::newIdentifier(), "us-west-2"));
    run(approver->refreshStatus());
    showView();
    auto* servers = view->servers();
    ASSERT_TRUE(servers->section()->isVisible());
    EXPECT_EQ(servers->currentTitle(), QString::fromStdString(approver->connectedLocationName()));
    EXPECT_EQ(servers->currentValue(), "Running");
    EXPECT_EQ(servers->findChild<QWidget*>(QStringLiteral("settingsServerDetails"))->isVisible(), true);
    // Expanding the current row makes its delete button reachable.
    servers->currentRow()->setExpanded(true);
    settle();
    auto* button = servers->deleteButton();
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled());
    screenshot(view.get(), QStringLiteral("servers-running"));

    // The session id forms the path of the delete request checked below.
    const auto id = *approver->session().sessionId;
    const QByteArray path = QByteArray("/session/") + QByteArray::fromStdString(id) + "/delete";
    click(button);
    auto* alert = openAlert(QStringLiteral("deleteServerAlert"));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(),
              DeleteServerButton::confirmationTitle(QString::fromStdString(approver->connectedLocationName())));
    EXPECT_EQ(alert->informativeText(), "Removes the server and disk. Connect to rebuild.");
    // Here the destructive button comes first, unlike the cost alert's order.
    EXPECT_EQ(buttonTexts(alert), (QStringList{"Delete server", "Cancel"}));
    answer(alert, QStringLiteral("Cancel"));
    EXPECT_TRUE(received("POST", path).isEmpty());
    // Cancel sends no POST and leaves no session marked for deletion.
    EXPECT_FALSE(button->sessionToDelete());

    click(button);
    alert = openAlert(QStringLiteral("deleteServerAlert"));
    ASSERT_NE(alert, nullptr);
    answer(alert, QStringLiteral("Delete server"));
    // The wait ends when no command is in flight; exactly one delete POST went out.
    until([&] { return !approver->command(); });
    EXPECT_EQ(received("POST", path).size(), 1);
}

TEST_F(SettingsBackendTest, AFailedDeletionIsReportedInTheMessageLine) {
    installation().setAutoAdvance(true);
    run(approver->client()->startSession(AppModel::newIdentifier(), "us-west-2"));
    run(approver->refreshStatus());
    showView();
    const auto id = *approver->session().sessionId;
    // The delete POST is scripted to fail with a 500 before the button is pressed.
    backend->script("POST", QByteArray("/session/") + QByteArray::fromStdString(id) + "/delete",
                    fakes::CannedReply::message(500, QStringLiteral("Internal error")), -1);
    view->servers()->currentRow()->setExpanded(true);
    settle();
    click(view->servers()->deleteButton());
    auto* alert = openAlert(QStringLiteral("deleteServerAlert"));
    ASSERT_NE(alert, nullptr);
    answer(alert, QStringLiteral("Delete server"));
    until([&] { return !approver->command(); });
    EXPECT_EQ(view->messageLine(), QStringLiteral("Deletion unconfirmed. Check status."));
}

TEST_F(SettingsBackendTest, StopServerWhileKeptRunningAndItsRefusal) {
    installation().setAutoAdvance(true);
    // Saving fast connection before the session starts makes the session keep running, which is
    // what shows the stop section.
    run(approver->saveServerPreferences(true, 0));
    run(approver->client()->startSession(AppModel::newIdentifier(), "us-west-2"));
    run(approver->refreshStatus());
    ASSERT_EQ(approver->session().keepRunning, true);
    showView();
    auto* preferences = view->serverPreferences();
    ASSERT_TRUE(preferences->stopSection()->isVisible());

    const QByteArray path =
        QByteArray("/session/") + QByteArray::fromStdString(*approver->session().sessionId) + "/stop";
    // The first stop is refused with a 409 before the button is pressed.
    backend->script("POST", path, fakes::CannedReply::message(409, QStringLiteral("Another device is connected.")));
    click(preferences->stopButton());
    auto* alert = openAlert(QStringLiteral("stopServerAlert"));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "Stop your server?");
    EXPECT_EQ(alert->informativeText(), "Your next connection will need to start it again.");
    EXPECT_EQ(buttonTexts(alert), (QStringList{"Cancel", "Stop server"}));
    answer(alert, QStringLiteral("Stop server"));
    // The refusal surfaces as a settings error with its own text, and the stop section stays.
    until([&] { return approver->serverPreferencesError().has_value(); });
    EXPECT_EQ(preferences->errorLabel()->text(),
              "Couldn’t stop the server. Check whether another device is connected.");
    EXPECT_TRUE(preferences->stopSection()->isVisible());

    // "Retry" reloads the settings and clears the failure, though the server still runs.
    click(preferences->retryButton());
    until([&] { return !approver->serverPreferencesError(); });
    EXPECT_FALSE(preferences->errorLabel()->isVisible());

    click(preferences->stopButton());
    alert = openAlert(QStringLiteral("stopServerAlert"));
    ASSERT_NE(alert, nullptr);
    answer(alert, QStringLiteral("Stop server"));
    // The second stop reaches the installation; the wait needs both POSTs recorded and the
    // session's desired state "off", after which the stop section hides.
    until([&] { return received("POST", path).size() == 2 && approver->session().desired == "off"; });
    EXPECT_FALSE(preferences->stopSection()->isVisible());
}

}  // namespace
}  // namespace kelvo::settingstest
