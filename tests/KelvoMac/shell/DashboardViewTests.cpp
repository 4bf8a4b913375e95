// The dashboard on the application model: what the orb, the context control, the switch button,
// the status columns and the schedule show for the model's state, the confirmations and what
// their buttons call, the sidebar's rows and its toggle.
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QToolButton>
#include <functional>

#include "KelvoMac/shell/MacDashboardDetail.h"
#include "KelvoMac/shell/MacDashboardState.h"
#include "KelvoMac/shell/MacDashboardView.h"
#include "KelvoMac/shell/MacLocationSidebar.h"
#include "KelvoMac/shell/ShellDialog.h"
#include "tests/KelvoMac/shell/ShellModelFixture.h"
#include "tests/KelvoMac/shell/ShellTestSupport.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using Context = MacDashboardDetail::ContextControl;
using Stage = AppModel::SwitchStage;

std::vector<VPNLocation> locations() {
    return {VPNLocation("us-west-2", "Oregon", "United States", "US", true),
            VPNLocation("eu-central-1", "Frankfurt", "Germany", "DE", true),
            VPNLocation("ap-east-1", "Hong Kong", "China", "HK", false)};
}

// A joined session in `region` that wants the server on.
ServerSession joinedSession(const std::string& region, std::optional<std::int64_t> devices = 1) {
    ServerSession session("session-1", ServerState::ready, "on", region);
    session.joined = true;
    session.activeDevices = devices;
    return session;
}

struct DashboardFixture : test::ShellModelFixture {
    std::unique_ptr<AppModel> model;

    void SetUp() override {
        model = makeModel({"--uitesting"});
        model->setLocations(locations());
    }
    // Brings the preview tunnel up (its start takes 0.8 s of virtual time).
    void connectTunnel(const std::string& region) {
        model->setSession(joinedSession(region));
        model->tunnel()->connect("192.0.2.1", "session-1", "Oregon");
        scheduler.runUntil([&] { return model->tunnel()->state() == TunnelState::connected; }, 5s);
        test::drainEvents();
        ASSERT_EQ(model->tunnel()->state(), TunnelState::connected);
    }
};

TEST_F(DashboardFixture, TheOrbStateFollowsTheFirstRuleThatHolds) {
    const struct {
        const char* name;
        bool connected;
        std::function<void(AppModel&)> change;
        ConnectionOrbState expected;
    } rows[] = {
        {"nothing going on", false, [](AppModel&) {}, ConnectionOrbState::idle},
        {"tunnel up", true, [](AppModel&) {}, ConnectionOrbState::connected},
        {"a stop runs while connected", true, [](AppModel& m) { m.setCommand("stopping"); },
         ConnectionOrbState::stopping},
        {"the server stops", false,
         [](AppModel& m) { m.setSession(ServerSession("s", ServerState::stopping, "off", "us-west-2")); },
         ConnectionOrbState::stopping},
        {"a deletion runs", false, [](AppModel& m) { m.setCommand("deleting"); }, ConnectionOrbState::stopping},
        {"a switch prepares: still the running connection", true,
         [](AppModel& m) { m.setSwitchStage(Stage::preparing); }, ConnectionOrbState::connected},
        {"a switch confirms", true, [](AppModel& m) { m.setSwitchStage(Stage::confirming); },
         ConnectionOrbState::connecting},
        {"a stop wins over a switch", true,
         [](AppModel& m) {
             m.setSwitchStage(Stage::recovering);
             m.setCommand("stopping");
         },
         ConnectionOrbState::stopping},
        {"a connection is wanted", false, [](AppModel& m) { m.setWantsConnection(true); },
         ConnectionOrbState::connecting},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        model = makeModel({"--uitesting"});
        model->setLocations(locations());
        if (row.connected) connectTunnel("us-west-2");
        row.change(*model);
        EXPECT_EQ(MacDashboardState::orbState(*model), row.expected);
    }
}

TEST_F(DashboardFixture, TheContextControlUnderTheOrbFollowsTheModel) {
    // Connected in Oregon with Frankfurt selected: "Switch to Frankfurt".
    connectTunnel("us-west-2");
    model->setSelectedRegion("eu-central-1");
    auto state = MacDashboardState::detail(*model);
    EXPECT_EQ(state.context, Context::switchTo);
    EXPECT_EQ(state.switchTargetName, "Frankfurt");
    EXPECT_TRUE(state.switchEnabled);
    EXPECT_FALSE(state.otherDevicesBlockSwitch);
    EXPECT_EQ(state.subline, "Connected to Oregon");
    EXPECT_EQ(state.locationValue, "Oregon");
    EXPECT_EQ(state.vpnValue, "Connected");

    // Two devices on the server: the switch is disabled and says why.
    model->setSession(joinedSession("us-west-2", 2));
    state = MacDashboardState::detail(*model);
    EXPECT_FALSE(state.switchEnabled);
    EXPECT_TRUE(state.otherDevicesBlockSwitch);

    // An unavailable location cannot be switched to; a region missing from the list shows its code.
    model->setSession(joinedSession("us-west-2"));
    model->setSelectedRegion("ap-east-1");
    EXPECT_FALSE(MacDashboardState::detail(*model).switchEnabled);
    model->setSelectedRegion("sa-east-1");
    state = MacDashboardState::detail(*model);
    EXPECT_TRUE(state.switchEnabled);
    EXPECT_EQ(state.switchTargetName, "sa-east-1");
    EXPECT_EQ(MacDashboardState::switchDestination(*model).country, "AWS");

    // A preparing switch offers "Cancel switch"; later stages the cancel area over the orb.
    model->setSwitchStage(Stage::preparing);
    EXPECT_EQ(MacDashboardState::detail(*model).context, Context::cancelSwitch);
    model->setSwitchStage(Stage::connecting);
    EXPECT_EQ(MacDashboardState::detail(*model).context, Context::cancelConnection);
}

TEST_F(DashboardFixture, TheMessageLineAndTheScheduleRow) {
    model->setMessage("Switched.");
    model->setMessageIsSuccess(true);
    auto state = MacDashboardState::detail(*model);
    EXPECT_EQ(state.message, QString("Switched."));
    EXPECT_TRUE(state.messageIsSuccess);
    model->setStatusError("Live status interrupted. Reconnecting…");
    state = MacDashboardState::detail(*model);
    EXPECT_EQ(state.message, QString("Live status interrupted. Reconnecting…"));
    EXPECT_FALSE(state.messageIsSuccess);

    const struct {
        const char* name;
        std::string desired;
        std::optional<double> expiresAt;
        std::optional<std::int64_t> shutdownHours;
        std::optional<QString> expected;
    } rows[] = {
        {"stays on", "on", 1'800'000'000, 0, QString("Server stays on")},
        {"no hours: the expiry", "on", 1'800'000'000, std::nullopt, std::nullopt},
        {"four hours: the expiry", "on", 1'800'000'000, 4, std::nullopt},
        {"desired off: blank", "off", 1'800'000'000, 0, std::nullopt},
        {"no expiry: blank", "on", std::nullopt, 0, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ServerSession session("s", ServerState::ready, row.desired, "us-west-2");
        session.expiresAt = row.expiresAt;
        session.shutdownHours = row.shutdownHours;
        model->setSession(session);
        const auto schedule = MacDashboardState::schedule(*model);
        if (row.expected) {
            EXPECT_EQ(schedule, row.expected);
        } else if (row.desired == "on" && row.expiresAt) {
            ASSERT_TRUE(schedule.has_value());
            // The time of day in hours and minutes.
            EXPECT_TRUE(
                QRegularExpression("^Until \\d{1,2}[:.]\\d{2}( ?[AaPp]\\.?[Mm]\\.?)?$").match(*schedule).hasMatch())
                << schedule->toStdString();
        } else {
            EXPECT_EQ(schedule, std::nullopt);
        }
    }
}

struct DashboardViewFixture : DashboardFixture {
    std::unique_ptr<MacDashboardView> view;
    void SetUp() override {
        DashboardFixture::SetUp();
        view = std::make_unique<MacDashboardView>(*model);
        view->resize(880, 700);
        view->show();
        test::drainEvents();
    }
    void TearDown() override { view.reset(); }
    QMessageBox* alert(const char* name) {
        test::spinUntil([&] { return ShellDialog::find(name) != nullptr; });
        return ShellDialog::find(name);
    }
    // Waits for the sidebar's animation to end.
    bool sidebarSettled() {
        return test::spinUntil([&] { return !view->sidebarAnimating(); });
    }
    void press(QMessageBox* box, int index) {
        box->findChild<QPushButton*>(QStringLiteral("button%1").arg(index))->click();
        test::drainEvents();
    }
};

TEST_F(DashboardViewFixture, TheModelsConfirmationsShowTheirTextsAndClearTheirFlags) {
    connectTunnel("us-west-2");
    model->setShowDisconnectConfirmation(true);
    QMessageBox* box = alert("disconnectConfirmation");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Disconnect VPN?");
    EXPECT_EQ(box->informativeText().toStdString(), model->disconnectConfirmationText());
    EXPECT_EQ(box->findChild<QPushButton*>("button0")->text(), "Disconnect");
    EXPECT_EQ(box->findChild<QPushButton*>("button1")->text(), "Stay connected");
    test::saveScreenshot(view.get(), "dashboard-disconnect-confirmation");
    press(box, 1);  // Stay connected
    EXPECT_FALSE(model->showDisconnectConfirmation());
    EXPECT_EQ(model->tunnel()->state(), TunnelState::connected);

    model->setShowCancelConnectionConfirmation(true);
    box = alert("cancelConnectionConfirmation");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Cancel connection?");
    EXPECT_EQ(box->informativeText(), "Are you sure you want to cancel this connection?");
    EXPECT_EQ(box->findChild<QPushButton*>("button0")->text(), "Yes, cancel");
    EXPECT_EQ(box->findChild<QPushButton*>("button1")->text(), "Keep connecting");
    press(box, 0);  // Yes, cancel: the model disconnects
    EXPECT_FALSE(model->showCancelConnectionConfirmation());
    scheduler.runUntil([&] { return model->tunnel()->state() == TunnelState::disconnected; }, 60s);
    EXPECT_EQ(model->tunnel()->state(), TunnelState::disconnected);
}

TEST_F(DashboardViewFixture, SwitchAsksFirstAndASelectionChangedMeanwhileSwitchesNothing) {
    connectTunnel("us-west-2");
    model->setSelectedRegion("sa-east-1");  // not in the list: its code stands for its name
    test::drainEvents();
    QPushButton* switchButton = view->detail()->switchButton();
    ASSERT_TRUE(switchButton->isVisibleTo(view.get()));
    EXPECT_EQ(switchButton->text(), "Switch to sa-east-1");
    switchButton->click();
    QMessageBox* box = alert("switchConfirmation");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Switch to sa-east-1?");
    EXPECT_EQ(box->informativeText(), "Stay connected while the new location gets ready.");
    test::saveScreenshot(view.get(), "dashboard-switch-confirmation");
    // The selection moves on before "Switch" is pressed: nothing starts.
    model->setSelectedRegion("us-west-2");
    press(box, 0);
    EXPECT_EQ(view->switchDestination(), std::nullopt);
    EXPECT_EQ(model->switchStage(), std::nullopt);
}

TEST_F(DashboardViewFixture, TheSidebarKeepsTheConnectedRowAndTheToggleHidesIt) {
    connectTunnel("us-west-2");
    model->setSelectedRegion("us-west-2");
    test::drainEvents();
    MacLocationSidebar* sidebar = view->sidebar();
    sidebar->setSearch("germ");
    test::drainEvents();
    // Oregon stays (connected), Frankfurt matches its country, Hong Kong is filtered out.
    ASSERT_EQ(sidebar->list()->count(), 2);
    EXPECT_NE(sidebar->findChild<QWidget*>("connectedLocation-us-west-2"), nullptr);
    test::saveScreenshot(view.get(), "dashboard-connected-filtered");

    QToolButton* toggle = view->sidebarToggle();
    EXPECT_EQ(toggle->accessibleName(), "Hide Sidebar");
    QTest::keyClick(view.get(), Qt::Key_S, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(view->columnVisibility(), MacDashboardView::ColumnVisibility::detailOnly);
    EXPECT_EQ(toggle->accessibleName(), "Show Sidebar");
    EXPECT_EQ(toggle->toolTip(), "Show locations");
    ASSERT_TRUE(sidebarSettled());
    EXPECT_FALSE(sidebar->isVisible());
    toggle->click();
    ASSERT_TRUE(sidebarSettled());
    EXPECT_TRUE(sidebar->isVisible());
    EXPECT_EQ(sidebar->search(), "germ");  // the search survives the hidden sidebar
    EXPECT_EQ(toggle->accessibleName(), "Hide Sidebar");
}

// The sidebar slides in and out (motion on, as in the window): toggled twice in quick
// succession it turns around, and toggled again once its animation has ended it goes and comes
// back, by the button and by the shortcut.
TEST_F(DashboardViewFixture, TheSidebarSlidesThroughQuickTogglesAndTogglesAfterItsAnimationEnded) {
    MacLocationSidebar* sidebar = view->sidebar();
    QToolButton* toggle = view->sidebarToggle();
    const struct {
        const char* name;
        std::function<void()> press;
    } inputs[] = {
        {"the button", [&] { QTest::mouseClick(toggle, Qt::LeftButton); }},
        {"the shortcut", [&] { QTest::keyClick(view.get(), Qt::Key_S, Qt::ControlModifier | Qt::AltModifier); }},
    };
    using Columns = MacDashboardView::ColumnVisibility;
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.name);
        input.press();
        EXPECT_TRUE(view->sidebarAnimating());
        test::drainEvents();
        input.press();
        EXPECT_EQ(view->columnVisibility(), Columns::all);
        ASSERT_TRUE(sidebarSettled());
        EXPECT_TRUE(sidebar->isVisible());
        EXPECT_EQ(sidebar->width(), 280);

        input.press();
        ASSERT_TRUE(sidebarSettled());
        EXPECT_EQ(view->columnVisibility(), Columns::detailOnly);
        EXPECT_FALSE(sidebar->isVisible());
        input.press();
        ASSERT_TRUE(sidebarSettled());
        EXPECT_EQ(view->columnVisibility(), Columns::all);
        EXPECT_TRUE(sidebar->isVisible());
        EXPECT_EQ(sidebar->width(), 280);
    }
    test::saveScreenshot(view.get(), "dashboard-sidebar-after-toggles");
}

// Rows call the model's choice of a location; it ignores locations that are not available.
TEST_F(DashboardViewFixture, ClickingARowAsksTheModelToSelectItsLocation) {
    QListWidget* list = view->sidebar()->list();
    auto clickRow = [&](const char* region) {
        for (int i = 0; i < list->count(); ++i) {
            if (list->item(i)->data(Qt::UserRole).toString() == region) {
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(i)).center());
                test::drainEvents();
                return;
            }
        }
        FAIL() << "no row " << region;
    };
    EXPECT_EQ(test::highlightedRows(list), QStringList{"us-west-2"});
    clickRow("eu-central-1");
    EXPECT_EQ(model->selectedRegion(), "eu-central-1");
    EXPECT_EQ(test::highlightedRows(list), QStringList{"eu-central-1"});
    clickRow("ap-east-1");  // not available
    EXPECT_EQ(model->selectedRegion(), "eu-central-1");
    EXPECT_EQ(test::highlightedRows(list), QStringList{"eu-central-1"});

    // The model changes the region itself (a session snapshot, an adopted switch): the highlight
    // follows, also while every row is disabled because a connection is being made.
    model->setSelectedRegion("us-west-2");
    test::drainEvents();
    EXPECT_EQ(test::highlightedRows(list), QStringList{"us-west-2"});
    connectTunnel("us-west-2");
    model->setSwitchStage(Stage::preparing);
    test::drainEvents();
    ASSERT_FALSE(model->canSwitchLocation());
    EXPECT_EQ(test::highlightedRows(list), QStringList{"us-west-2"});
    test::saveScreenshot(view.get(), "dashboard-selected-row");
}

// "Cancel switch" asks first; "Yes, cancel" ends the preparing switch through the model.
TEST_F(DashboardViewFixture, CancelSwitchAsksAndTheModelCancelsThePreparingSwitch) {
    connectTunnel("us-west-2");
    model->setSelectedRegion("eu-central-1");
    model->setSwitchStage(Stage::preparing);
    test::drainEvents();
    QPushButton* cancel = view->detail()->cancelSwitchButton();
    ASSERT_TRUE(cancel->isVisibleTo(view.get()));
    cancel->click();
    QMessageBox* box = alert("cancelSwitchConfirmation");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Cancel switch?");
    EXPECT_EQ(box->informativeText(), "Are you sure you want to cancel switching locations?");
    EXPECT_EQ(box->findChild<QPushButton*>("button1")->text(), "Keep switching");
    press(box, 0);
    ASSERT_TRUE(test::spinUntil([&] { return !model->switchStage().has_value(); }));
    EXPECT_EQ(model->message(), std::optional<std::string>("Switch cancelled."));
    EXPECT_FALSE(view->showCancelSwitchConfirmation());
}

}  // namespace
}  // namespace kelvo
