// The dashboard's detail column: texts, the main button, the one context control under the orb,
// the message line, the status columns and the server schedule.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "KelvoMac/shell/ConnectionOrb.h"
#include "KelvoMac/shell/MacDashboardDetail.h"
#include "KelvoMac/shell/SettingsToolbarItem.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "tests/KelvoMac/shell/ShellTestSupport.h"

namespace kelvo {
namespace {

using Context = MacDashboardDetail::ContextControl;

MacDashboardDetail::State idle() {
    MacDashboardDetail::State state;
    state.headline = "Disconnected";
    state.subline = "Preview only. No VPN connection.";
    state.primaryActionTitle = "Connect";
    state.locationValue = "Oregon";
    state.vpnValue = "Disconnected";
    state.serverValue = "Off";
    return state;
}

struct DetailFixture : ::testing::Test {
    VirtualSleepScheduler scheduler;
    MacDashboardDetail detail{scheduler};
    void SetUp() override {
        detail.resize(600, 700);
        detail.show();
    }
    QLabel* label(const char* name) { return detail.findChild<QLabel*>(name); }
    QStringList visibleContext() {
        QStringList shown;
        for (QPushButton* b : {detail.updateProgressButton(), detail.cancelConnectionButton(),
                               detail.cancelSwitchButton(), detail.switchButton()}) {
            if (b->isVisibleTo(&detail)) shown << b->objectName();
        }
        return shown;
    }
};

TEST_F(DetailFixture, ShowsTheModelsTextsUnderTheirIdentifiers) {
    auto state = idle();
    detail.setState(state);
    EXPECT_EQ(label("headline")->text(), "Disconnected");
    EXPECT_EQ(label("connectionLocation")->text(), "Preview only. No VPN connection.");
    EXPECT_EQ(label("status-location")->text(), "Oregon");
    EXPECT_EQ(label("status-vpn")->text(), "Disconnected");
    EXPECT_EQ(label("status-server")->text(), "Off");
    EXPECT_EQ(detail.connectButton()->accessibleName(), "Connect");
    EXPECT_EQ(detail.connectButton()->toolTip(), "Connect");
    EXPECT_TRUE(detail.connectButton()->isEnabled());
    EXPECT_TRUE(visibleContext().isEmpty());
    EXPECT_FALSE(detail.findChild<QWidget*>("messageRow")->isVisibleTo(&detail));
    // A blank schedule keeps its row.
    EXPECT_EQ(label("serverSchedule")->text(), " ");
    EXPECT_EQ(detail.settingsButton()->accessibleName(), "Settings");
    test::saveScreenshot(&detail, "detail-idle-light");

    QSignalSpy primary(&detail, &MacDashboardDetail::primaryActionRequested);
    QTest::mouseClick(detail.connectButton(), Qt::LeftButton, {}, QPoint(100, 100));
    EXPECT_EQ(primary.count(), 1);
}

TEST_F(DetailFixture, OneContextControlAtATime) {
    const struct {
        const char* name;
        Context context;
        QStringList shown;
    } cases[] = {
        {"update", Context::updateProgress, {"viewUpdateProgress"}},
        {"connecting", Context::cancelConnection, {"cancelConnectionButton"}},
        {"preparing switch", Context::cancelSwitch, {"cancelSwitchButton"}},
        {"other location", Context::switchTo, {"switchLocationButton"}},
        {"nothing", Context::none, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = idle();
        state.context = c.context;
        state.switchTargetName = "London";
        state.switchEnabled = true;
        detail.setState(state);
        EXPECT_EQ(visibleContext(), c.shown);
    }
    EXPECT_EQ(detail.switchButton()->text(), "Switch to London");
    EXPECT_EQ(detail.cancelSwitchButton()->text(), "Cancel switch");
    EXPECT_EQ(detail.updateProgressButton()->text(), "View update progress");
    EXPECT_EQ(detail.cancelConnectionButton()->accessibleName(), "Cancel connection");
}

TEST_F(DetailFixture, ARecordedUpdateDimsTheOrbAndDisablesTheMainButton) {
    auto state = idle();
    state.updateRecorded = true;
    state.context = Context::updateProgress;
    detail.setState(state);
    EXPECT_DOUBLE_EQ(detail.orbOpacity(), 0.3);
    EXPECT_FALSE(detail.connectButton()->isEnabled());
    auto* spinner = detail.updateProgressButton()->parentWidget()->findChild<QProgressBar*>();
    EXPECT_TRUE(spinner->isVisibleTo(&detail));
    state.updateFailed = true;
    detail.setState(state);
    EXPECT_FALSE(spinner->isVisibleTo(&detail));

    state = idle();
    state.orbState = ConnectionOrbState::stopping;
    detail.setState(state);
    EXPECT_DOUBLE_EQ(detail.orbOpacity(), 1.0);
    EXPECT_FALSE(detail.connectButton()->isEnabled());
    EXPECT_EQ(detail.orb()->state(), ConnectionOrbState::stopping);
}

TEST_F(DetailFixture, TheSwitchControlExplainsWhenOtherDevicesBlockIt) {
    auto state = idle();
    state.context = Context::switchTo;
    state.switchTargetName = "eu-west-9";
    state.switchEnabled = false;
    state.otherDevicesBlockSwitch = true;
    detail.setState(state);
    EXPECT_FALSE(detail.switchButton()->isEnabled());
    EXPECT_EQ(detail.switchButton()->text(), "Switch to eu-west-9");
    EXPECT_TRUE(label("otherDevicesNote")->isVisibleTo(&detail));
    EXPECT_EQ(label("otherDevicesNote")->text(), "Disconnect your other devices to switch.");
}

TEST_F(DetailFixture, TheMessageLineOffersRetryOnlyForProblems) {
    auto state = idle();
    state.message = QStringLiteral("Live status interrupted. Reconnecting…");
    detail.setState(state);
    EXPECT_TRUE(detail.findChild<QWidget*>("messageRow")->isVisibleTo(&detail));
    EXPECT_EQ(label("message")->text(), "Live status interrupted. Reconnecting…");
    EXPECT_TRUE(detail.retryButton()->isVisibleTo(&detail));
    QSignalSpy refresh(&detail, &MacDashboardDetail::refreshRequested);
    QTest::mouseClick(detail.retryButton(), Qt::LeftButton);
    EXPECT_EQ(refresh.count(), 1);
    test::saveScreenshot(&detail, "detail-message-light");

    state.message = QStringLiteral("Paired. Ready to connect.");
    state.messageIsSuccess = true;
    detail.setState(state);
    EXPECT_FALSE(detail.retryButton()->isVisibleTo(&detail));

    state.schedule = QStringLiteral("Server stays on");
    state.showsBackendUpdate = true;
    detail.setState(state);
    EXPECT_EQ(label("serverSchedule")->text(), "Server stays on");
    EXPECT_EQ(detail.settingsButton()->accessibleName(), "Settings, 1 update available");
}

}  // namespace
}  // namespace kelvo
