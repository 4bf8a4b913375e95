// The Devices section and its rows against the model's fields: the pairing block for each window
// the backend can report, the review buttons, the rows while a removal runs, the collapsible row,
// and the rules that close the code sheet when the window behind it changes.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "KelvoCore/KelvoSigning.h"
#include "KelvoMac/settings/DeviceRowDisclosureStyle.h"
#include "KelvoMac/settings/MacPairingCode.h"
#include "KelvoMac/settings/SettingsDeviceRow.h"
#include "KelvoMac/settings/SettingsDevicesSection.h"
#include "KelvoMac/settings/SettingsShareButton.h"
#include "tests/KelvoMac/settings/SettingsFixture.h"

namespace kelvo::settingstest {
namespace {

// Checks the settings view's Devices section by setting one model field at a time (pairing window,
// devices, load error, removal, pending start), calling settle() so the view re-reads it, and then
// inspecting widgets. The helpers build every pairing window with the same window id, and they
// build proposals whose codes are computed for that id, so only the state, page, method and
// proposals differ between cases. visibleControls() reports the visible controls in a fixed order,
// so each expected list checks both which controls appear and their order. The tests cover the
// pairing block for each window state, the naming of review buttons, rows during a removal, the
// clickable disclosure header, and when the pairing code sheet closes.
const std::string kWindowId = "0b6f5f0e-3c1d-4e5f-9a7b-1c2d3e4f5a6b";
const URL kPage = *URL::parse("https://kf7pairing.execute-api.us-west-2.amazonaws.com");

// A proposal whose code is the one its key gives in this window (others are never offered).
PhoneProposal proposal(const std::string& id, std::optional<std::string> name) {
    // The key is 64 copies of the id's first character, for example "c" gives 64 'c's. A later
    // test lists a device with that key to hide the proposal.
    const std::string keyId(64, id[0]);
    // The code is derived from the test installation id, this window id and the key, so it is the
    // code the section expects for the proposal.
    return PhoneProposal{id, keyId, KelvoSigning::verificationCode(*testDeployment().installationId, kWindowId, keyId),
                         std::move(name)};
}

PairingWindowStatus window(std::string state, std::optional<URL> page, std::optional<std::string> method,
                           std::vector<PhoneProposal> proposals = {}, double expiresAt = 0) {
    // An expiresAt of zero becomes no expiry, so windows built without it never expire.
    return PairingWindowStatus{std::move(state),
                               std::move(method),
                               kWindowId,
                               std::move(page),
                               expiresAt ? std::optional(expiresAt) : std::nullopt,
                               std::move(proposals)};
}

class DevicesSectionTest : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        makeModel();
        showView();
        paired();
    }
    SettingsDevicesSection* section() { return view->devices(); }
    // Controls are appended in this order: show, share, preparing, reviews, cancel, add. The
    // expected lists in the cases follow it.
    QStringList visibleControls() {
        QStringList shown;
        auto* s = section();
        if (s->showCodeButton()->isVisible()) shown << s->showCodeButton()->text();
        if (s->shareCodeButton()->isVisible()) shown << s->shareCodeButton()->text();
        // The preparing row is reported by a fixed label because the check reads only its
        // visibility.
        if (s->preparingRow()->isVisible()) shown << QStringLiteral("Preparing code…");
        for (auto* review : s->reviewButtons())
            if (review->isVisible()) shown << review->text();
        if (s->cancelPairingButton()->isVisible()) shown << s->cancelPairingButton()->text();
        if (s->addDeviceButton()->isVisible()) shown << s->addDeviceButton()->text();
        return shown;
    }
};

TEST_F(DevicesSectionTest, PairingBlockFollowsTheWindow) {
    const auto a = proposal("a", "Ana’s phone");
    const auto b = proposal("b", std::nullopt);
    struct Case {
        const char* name;
        std::optional<PairingWindowStatus> window;
        QStringList controls;
    };
    // The state match is case-sensitive, so "Open" behaves like no window. Review buttons appear
    // only when the method is "device". Show and Share need a page address. A nameless proposal is
    // reviewed as "new device".
    const Case cases[] = {
        {"no window", std::nullopt, {"Add device"}},
        {"closed", window("closed", kPage, "device", {a}), {"Add device"}},
        {"Open is not open", window("Open", kPage, "device", {a}), {"Add device"}},
        {"opening", window("opening", std::nullopt, std::nullopt), {"Preparing code…", "Cancel pairing"}},
        {"open with a page",
         window("open", kPage, "device", {a, b}),
         {"Show QR code", "Share code", "Review Ana’s phone", "Review new device", "Cancel pairing"}},
        {"open without a page",
         window("open", std::nullopt, "device", {a, b}),
         {"Review Ana’s phone", "Review new device", "Cancel pairing"}},
        {"approved elsewhere", window("open", kPage, "aws", {a}), {"Show QR code", "Share code", "Cancel pairing"}},
        {"no method", window("open", kPage, std::nullopt, {a}), {"Show QR code", "Share code", "Cancel pairing"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model->setPairingWindow(c.window);
        settle();
        EXPECT_EQ(visibleControls(), c.controls);
    }
    // The add button keeps an object name of its own, separate from its visible text.
    EXPECT_EQ(section()->addDeviceButton()->objectName(), "startPairingButton");

    model->setPairingWindow(window("open", kPage, "device", {a}));
    settle();
    // Both the shared link and the copied text are the window's page address exactly.
    EXPECT_EQ(section()->shareCodeButton()->sharedLink().toStdString(), kPage.string());
    section()->shareCodeButton()->copyToClipboard();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), kPage.string());
    // The first review button belongs to proposal a, so clicking it asks the model to approve a.
    click(section()->reviewButtons().front());
    EXPECT_EQ(model->requestedPairingApproval(), a);
    screenshot(view.get(), QStringLiteral("settings-devices-open-window"));
}

TEST_F(DevicesSectionTest, NamelessProposalsAreReviewedAsNewDevice) {
    const auto named = [](std::optional<std::string> name) { return proposal("c", std::move(name)); };
    // "Device", whitespace only and no name all give "new device". " Pixel \n" is trimmed to
    // "Pixel".
    for (const auto& name : {std::optional<std::string>("Device"), std::optional<std::string>("  \n"),
                             std::optional<std::string>(), std::optional<std::string>(" Pixel \n")}) {
        model->setPairingWindow(window("open", std::nullopt, "device", {named(name)}));
        settle();
        ASSERT_EQ(section()->reviewButtons().size(), 1u);
        EXPECT_EQ(section()->reviewButtons().front()->text(),
                  name == std::optional<std::string>(" Pixel \n") ? "Review Pixel" : "Review new device");
    }
    // A proposal whose key is already a listed device is not offered.
    model->setDevices({PairedDevice{std::string(64, 'c'), "Pixel", false, 1.0}});
    settle();
    EXPECT_TRUE(section()->reviewButtons().empty());
}

TEST_F(DevicesSectionTest, PlaceholderAndErrorLine) {
    // Right after pairing, before any device list is set, one placeholder row stands for this
    // computer.
    auto rows = section()->rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->nameLabel()->text(), "This computer");
    EXPECT_EQ(rows[0]->detailLabel()->text(), "This device");
    EXPECT_FALSE(section()->errorLabel()->isVisible());
    EXPECT_EQ(visibleControls(), QStringList{"Add device"});

    // A load error adds the error line and the retry button and leaves the placeholder row in
    // place.
    model->setDevicesError(std::string("Couldn’t load devices. Try again."));
    settle();
    ASSERT_EQ(section()->rows().size(), 1u);
    EXPECT_TRUE(section()->errorLabel()->isVisible());
    EXPECT_EQ(section()->errorLabel()->text(), "Couldn’t load devices. Try again.");
    EXPECT_TRUE(section()->retryButton()->isVisible());
}

TEST_F(DevicesSectionTest, RowsWhileARemovalRuns) {
    // The third field marks the computer's own device, which gets "This device" and the forget
    // action. The other devices get no detail line and a remove action.
    model->setDevices({PairedDevice{"key-mac", "Work laptop", true, 1.0}, PairedDevice{"key-a", "Phone", false, 2.0},
                       PairedDevice{"key-b", "Tablet", false, 3.0}});
    settle();
    auto rows = section()->rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]->detailLabel()->text(), "This device");
    EXPECT_EQ(rows[0]->actionButton()->text(), "Forget this device");
    EXPECT_TRUE(rows[0]->actionButton()->isEnabled());
    EXPECT_TRUE(rows[1]->detailLabel()->isHidden());
    EXPECT_EQ(rows[1]->actionButton()->text(), "Remove device");
    EXPECT_TRUE(rows[1]->actionButton()->isEnabled());

    // The third row is expanded before the re-read to check that the expanded state survives it.
    rows[2]->disclosure()->setExpanded(true);
    // While key-a is being removed, its row shows progress and a disabled "Removing…" action. The
    // other rows keep their text but are disabled too.
    model->setRemovingDeviceID(std::string("key-a"));
    settle();
    rows = section()->rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[2]->disclosure()->isExpanded());  // a re-read keeps an open row open
    EXPECT_EQ(rows[1]->detailLabel()->text(), "Removing…");
    EXPECT_TRUE(rows[1]->progress()->isVisibleTo(rows[1]));
    EXPECT_EQ(rows[1]->progress()->accessibleName(), "Removing device");
    EXPECT_EQ(rows[1]->actionButton()->text(), "Removing…");
    EXPECT_FALSE(rows[1]->actionButton()->isEnabled());
    EXPECT_EQ(rows[2]->actionButton()->text(), "Remove device");
    EXPECT_FALSE(rows[2]->actionButton()->isEnabled());
    EXPECT_FALSE(rows[2]->progress()->isVisibleTo(rows[2]));
    screenshot(view.get(), QStringLiteral("settings-devices-removing"));

    // Not idle: this computer cannot be forgotten.
    model->setRemovingDeviceID(std::nullopt);
    // A pending start also disables forgetting this computer.
    model->setPendingStart(true);
    settle();
    EXPECT_FALSE(section()->rows()[0]->actionButton()->isEnabled());
}

TEST_F(DevicesSectionTest, AClickAnywhereOnTheHeaderOpensTheRow) {
    model->setDevices({PairedDevice{"key-a", "Phone", false, 2.0}});
    settle();
    auto* row = section()->rows().front();
    auto* header = row->disclosure()->header();
    EXPECT_FALSE(row->disclosure()->isExpanded());
    EXPECT_FALSE(row->actionButton()->isVisible());
    EXPECT_EQ(header->accessibleDescription(), "Collapsed");

    // On the device's name, far from the chevron.
    const QPoint onName = row->nameLabel()->mapTo(header, row->nameLabel()->rect().center());
    QTest::mouseClick(header, Qt::LeftButton, {}, onName);
    settle();
    EXPECT_TRUE(row->disclosure()->isExpanded());
    EXPECT_TRUE(row->actionButton()->isVisible());
    EXPECT_EQ(header->accessibleDescription(), "Expanded");
    // The chevron turns by animation, so the test waits until it reaches 90 degrees.
    EXPECT_TRUE(spinUntilAngle(header, 90));

    // A click 4 pixels inside the header's right edge, at mid height, collapses the row again.
    QTest::mouseClick(header, Qt::LeftButton, {}, QPoint(header->width() - 4, header->height() / 2));
    settle();
    EXPECT_FALSE(row->disclosure()->isExpanded());
    EXPECT_TRUE(spinUntilAngle(header, 0));

    // "Remove device" asks first.
    row->disclosure()->setExpanded(true);
    settle();
    click(row->actionButton());
    // Clicking remove only records the target and opens a confirmation. Cancel clears the target
    // without removing anything.
    EXPECT_EQ(view->removeTarget(), model->devices().front());
    auto* alert = openAlert(QStringLiteral("removeDeviceAlert"));
    ASSERT_NE(alert, nullptr);
    answer(alert, QStringLiteral("Cancel"));
    EXPECT_FALSE(view->removeTarget());
}

TEST_F(DevicesSectionTest, TheCodeSheetClosesWhenItsWindowChanges) {
    // Giving the window an expiry shows that a timed window can present the code sheet as well.
    const double later = scheduler.clock().now() + 600;
    const auto shown = window("open", kPage, "device", {}, later);
    model->setPairingWindow(shown);
    settle();
    click(section()->showCodeButton());
    ASSERT_TRUE(view->presentedPairingCode());
    ASSERT_NE(view->pairingCodeSheet(), nullptr);
    EXPECT_EQ(view->pairingCodeSheet()->pairingWindow(), shown);

    // The same window re-read (a proposal arrived): the sheet stays.
    auto reread = shown;
    // Only the proposals change while the id and page stay the same, so the sheet counts as
    // showing the same window.
    reread.proposals = std::vector<PhoneProposal>{proposal("a", "Phone")};
    model->setPairingWindow(reread);
    settle();
    EXPECT_TRUE(view->presentedPairingCode());

    // A new page address closes it.
    auto moved = reread;
    // A different page address is treated as a changed window, and the sheet closes.
    moved.pageURL = *URL::parse("https://kf7pairin2.execute-api.us-west-2.amazonaws.com");
    model->setPairingWindow(moved);
    settle();
    EXPECT_FALSE(view->presentedPairingCode());
    EXPECT_EQ(view->pairingCodeSheet(), nullptr);

    // A window that stops being open closes it too; each showing is a new presentation.
    click(section()->showCodeButton());
    // The presentation id is kept so the test can show that reopening after a dismissal makes a
    // new presentation.
    const auto first = view->presentedPairingCode()->id;
    view->pairingCodeSheet()->reject();
    settle();
    EXPECT_FALSE(view->presentedPairingCode());
    click(section()->showCodeButton());
    ASSERT_TRUE(view->presentedPairingCode());
    EXPECT_NE(view->presentedPairingCode()->id, first);
    auto closed = moved;
    // Only the state changes to closed, and that alone closes the sheet.
    closed.state = "closed";
    model->setPairingWindow(closed);
    settle();
    EXPECT_FALSE(view->presentedPairingCode());
}

}  // namespace
}  // namespace kelvo::settingstest
