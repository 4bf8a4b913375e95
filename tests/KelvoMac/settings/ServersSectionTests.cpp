// The Servers section and the stop section against session snapshots: when the section and the
// delete control show, the row of a location switch's new server, and the name captured for the
// deletion's confirmation.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "KelvoMac/settings/DeleteServerButton.h"
#include "KelvoMac/settings/DeviceRowDisclosureStyle.h"
#include "KelvoMac/settings/ServerPreferencesSection.h"
#include "KelvoMac/settings/SettingsFormSection.h"
#include "KelvoMac/settings/SettingsServersSection.h"
#include "tests/KelvoMac/settings/SettingsFixture.h"

namespace kelvo::settingstest {
namespace {

// The session sets only the fields these tests vary (id, desired state, instance, joined, active
// count, state); the region is fixed at us-west-2, the region of the Oregon location used below,
// and the other positional arguments are left unset.
ServerSession session(std::optional<std::string> id, std::string desired, std::optional<std::string> instance,
                      std::optional<bool> joined, std::optional<std::int64_t> active,
                      ServerState state = ServerState::ready) {
    return ServerSession(std::move(id), state, std::move(desired), "us-west-2", std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::move(instance), std::nullopt,
                         joined, active);
}

class ServersSectionTest : public SettingsFixture {
protected:
    // The base fixture comes first, then the model, the shown view and paired(), so every test
    // starts from a visible view over a paired model.
    void SetUp() override {
        SettingsFixture::SetUp();
        makeModel();
        showView();
        paired();
    }
    SettingsServersSection* servers() { return view->servers(); }
};

TEST_F(ServersSectionTest, TheDeleteControlShowsOnlyWhileNoOtherDeviceUsesTheServer) {
    struct Case {
        const char* name;
        ServerSession snapshot;
        bool section;
        bool deletes;
    };
    // Delete shows for joined with exactly one active device, for no active count with an instance
    // and desired off, or for no instance with desired on; two devices, or a joined flag that is
    // false or absent with one device, hide it, and the idle snapshot hides the whole section.
    const Case cases[] = {
        {"idle snapshot", ServerSession::off(), false, false},
        {"joined, alone", session("s-1", "on", "i-1", true, 1), true, true},
        {"joined, another device too", session("s-1", "on", "i-1", true, 2), true, false},
        {"not joined, one device", session("s-1", "on", "i-1", false, 1), true, false},
        {"joined absent, one device", session("s-1", "on", "i-1", std::nullopt, 1), true, false},
        {"nobody, instance, off", session("s-1", "off", "i-1", std::nullopt, std::nullopt), true, true},
        {"no instance, desired off", session("s-1", "off", std::nullopt, false, 0), true, false},
        {"no instance, desired on", session("s-1", "on", std::nullopt, false, 0), true, true},
    };
    // One model and view serve every case in order, so each case also checks that the change from
    // the previous snapshot shows or hides the controls both ways.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model->setSession(c.snapshot);
        settle();
        EXPECT_EQ(servers()->section()->isVisible(), c.section);
        EXPECT_EQ(servers()->deleteButton() != nullptr, c.deletes);
    }
    // After the loop the last snapshot (no instance, desired on, state ready by default) reads
    // "Running", titled with the connected location's name.
    EXPECT_EQ(servers()->currentValue(), "Running");
    EXPECT_EQ(servers()->currentTitle(), QString::fromStdString(model->connectedLocationName()));
}

TEST_F(ServersSectionTest, ASwitchsNewServerIsWatchedNotManaged) {
    model->setLocations({VPNLocation("us-west-2", "Oregon", "United States", "US", true),
                         VPNLocation("eu-central-1", "Frankfurt", "Germany", "DE", true)});
    // The switch is in its preparing phase from session s-1, and only the target's id, region and
    // state vary between cases.
    const auto staged = [](std::string targetId, std::string region, ServerState state) {
        return LocationSwitch("sw-1", "s-1", "preparing", true, std::nullopt,
                              SwitchTarget(std::move(targetId), std::move(region), state, "on", 0));
    };
    struct Case {
        const char* name;
        std::optional<LocationSwitch> change;
        std::optional<QString> title, value;
    };
    // The title is the listed location's name or, for an unlisted region, the raw region code; the
    // value follows the target's state. A target whose id is the current session's own (s-1) shows
    // no row at all.
    const Case cases[] = {
        {"no switch", std::nullopt, std::nullopt, std::nullopt},
        {"to a listed region", staged("s-2", "eu-central-1", ServerState::starting), QStringLiteral("Frankfurt"),
         QStringLiteral("Starting")},
        {"to an unlisted region", staged("s-2", "ap-south-1", ServerState::error), QStringLiteral("ap-south-1"),
         QStringLiteral("Needs attention")},
        {"target is the current session", staged("s-1", "eu-central-1", ServerState::ready), std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto snapshot = session("s-1", "on", "i-1", true, 1);
        // Every case starts from the same joined single-device session, so only the switch
        // differs.
        snapshot.locationSwitch = c.change;
        model->setSession(snapshot);
        settle();
        EXPECT_EQ(servers()->switchRow()->isVisible(), c.title.has_value());
        // Title and value are set together, so a case without a title also has no value to check.
        if (!c.title) continue;
        EXPECT_EQ(servers()->switchTitle(), *c.title);
        EXPECT_EQ(servers()->switchValue(), *c.value);
        servers()->switchRow()->setExpanded(true);
        settle();
        // Even expanded, the new server's row holds no push button, only its note: it is shown but
        // offers no action.
        EXPECT_EQ(servers()->switchRow()->findChildren<QPushButton*>().size(), 0);
        EXPECT_TRUE(servers()->switchRow()->findChild<QLabel*>(QStringLiteral("switchServerNote"))->isVisible());
    }
    screenshot(view.get(), QStringLiteral("servers-switch"));
}

TEST_F(ServersSectionTest, TheConfirmationKeepsTheNameCapturedAtThePress) {
    model->setLocations({VPNLocation("us-west-2", "Oregon", "United States", "US", true)});
    model->setSession(session("s-1", "on", "i-1", true, 1));
    settle();
    servers()->currentRow()->setExpanded(true);
    settle();
    auto* button = servers()->deleteButton();
    ASSERT_NE(button, nullptr);
    // The press captures both the session id and the location name the alert shows.
    click(button);
    auto* alert = openAlert(QStringLiteral("deleteServerAlert"));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "Delete server in Oregon?");
    EXPECT_EQ(button->sessionToDelete(), std::optional<std::string>("s-1"));

    // The location changes while the alert is open: the title stays.
    model->setLocations({VPNLocation("us-west-2", "Portland", "United States", "US", true)});
    settle();
    EXPECT_EQ(alert->text(), "Delete server in Oregon?");
    // Escape dismisses the alert as a cancel: the captured session is cleared and the model
    // receives no command.
    QTest::keyClick(alert, Qt::Key_Escape);
    settle();
    EXPECT_FALSE(button->sessionToDelete());
    EXPECT_EQ(model->command(), std::nullopt);
}

TEST_F(ServersSectionTest, StopServerOnlyWhileTheServerIsKeptRunning) {
    struct Case {
        const char* name;
        std::string desired;
        std::optional<bool> keepRunning;
        bool shown;
    };
    // Only desired "on" with keepRunning true shows Stop; keepRunning false or absent, or desired
    // "off", hides it.
    const Case cases[] = {
        {"on, kept running", "on", true, true},
        {"on, not kept", "on", false, false},
        {"on, absent", "on", std::nullopt, false},
        {"off, kept running", "off", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto snapshot = session("s-1", c.desired, "i-1", true, 2);  // another device uses it too
        snapshot.keepRunning = c.keepRunning;
        model->setSession(snapshot);
        settle();
        EXPECT_EQ(view->serverPreferences()->stopSection()->isVisible(), c.shown);
    }
}

TEST_F(ServersSectionTest, ServerSettingsBeforeTheFirstLoad) {
    // Before the first load both controls are disabled, the toggle is off, and the picker shows 8
    // hours among six fixed entries.
    auto* preferences = view->serverPreferences();
    EXPECT_FALSE(preferences->fastConnectionToggle()->isEnabled());
    EXPECT_FALSE(preferences->fastConnectionToggle()->isChecked());
    EXPECT_FALSE(preferences->shutdownPicker()->isEnabled());
    EXPECT_EQ(preferences->shutdownPicker()->currentText(), "8 hours");
    QStringList entries;
    for (int i = 0; i < preferences->shutdownPicker()->count(); ++i)
        entries << preferences->shutdownPicker()->itemText(i);
    EXPECT_EQ(entries, (QStringList{"1 hour", "2 hours", "4 hours", "8 hours", "12 hours", "24 hours"}));
    EXPECT_EQ(preferences->connectionSection()->footer(),
              "Your server stops after everyone disconnects or the time limit is reached. Fast connection keeps it "
              "running for faster reconnects. Applies next session.");

    // What the backend can hold, as the controls show it.
    model->setServerPreferences({false, 0});
    model->setServerPreferencesLoaded(true);
    settle();
    // Zero hours matches none of the six entries, so the picker gains a seventh item, "Choose a
    // time", at the end and selects it.
    EXPECT_EQ(preferences->shutdownPicker()->itemText(preferences->shutdownPicker()->count() - 1), "Choose a time");
    EXPECT_EQ(preferences->shutdownPicker()->currentText(), "Choose a time");
    model->setServerPreferences({true, 4});
    settle();
    EXPECT_TRUE(preferences->fastConnectionToggle()->isChecked());
    // Turning fast connection on leaves the picker visible.
    EXPECT_TRUE(preferences->shutdownPicker()->isVisible());
    EXPECT_EQ(preferences->shutdownPicker()->currentText(), "4 hours");
    model->setServerPreferences({false, 5});  // none of the choices: nothing selected, nothing added
    settle();
    // Five hours matches no entry: nothing is selected and the count is back to six, so the
    // "Choose a time" item from the zero-hour state is gone and nothing replaces it.
    EXPECT_EQ(preferences->shutdownPicker()->currentIndex(), -1);
    EXPECT_EQ(preferences->shutdownPicker()->count(), 6);
}

TEST(ServerPreferencesDecision, ChangesThatCanRaiseCostsAreConfirmed) {
    struct Case {
        ServerPreferences current;
        bool fast;
        std::int64_t hours;
        bool confirm;
    };
    // Confirmation is needed when fast connection turns on, when a nonzero limit rises, or when a
    // limit is removed (new hours 0 from a nonzero limit). Turning fast off, lowering or keeping
    // the limit, or setting a first limit from none does not: {true, 4} to 8 hours confirms
    // because 8 > 4, while {true, 4} to 1 hour does not.
    const Case cases[] = {
        {{false, 8}, true, 0, true},     // fast connection on
        {{true, 0}, false, 8, false},    // off from no limit
        {{false, 4}, false, 2, false},   // lower
        {{false, 4}, false, 12, true},   // higher
        {{false, 4}, false, 4, false},   // same
        {{false, 0}, false, 24, false},  // a first limit
        {{false, 8}, false, 0, true},    // the limit removed
        {{true, 4}, false, 8, true},     // higher from a fast connection with a limit
        {{true, 4}, false, 1, false},
    };
    for (const auto& c : cases) {
        // The message prints the current and requested pair, so a failing row can be told apart
        // from the others.
        EXPECT_EQ(ServerPreferencesSection::needsConfirmation(c.current, c.fast, c.hours), c.confirm)
            << c.current.fastConnection << "/" << c.current.shutdownHours << " -> " << c.fast << "/" << c.hours;
    }
}

}  // namespace
}  // namespace kelvo::settingstest
