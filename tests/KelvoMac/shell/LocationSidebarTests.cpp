// The dashboard's locations sidebar: its filter, rows, selection and footer.
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "KelvoMac/shell/MacLocationSearch.h"
#include "KelvoMac/shell/MacLocationSidebar.h"
#include "tests/KelvoMac/shell/ShellTestSupport.h"

namespace kelvo {
namespace {

// Four locations in a fixed order that the tests index by row: 0 Virginia, 1 London, 2 Frankfurt,
// 3 Oregon. Frankfurt is the only one whose last argument is false, which makes it the locked row.
// Two locations share "United States", so a country search can match more than one row.
std::vector<VPNLocation> sidebarLocations() {
    return {
        VPNLocation("us-east-1", "Virginia", "United States", "US", true),
        VPNLocation("eu-west-2", "London", "United Kingdom", "GB", true),
        VPNLocation("eu-central-1", "Frankfurt", "Germany", "DE", false),
        VPNLocation("us-west-2", "Oregon", "United States", "US", true),
    };
}

// Reduces a list to its region codes in order, so comparing against a QStringList checks both
// which locations remain and their order.
QStringList regions(const std::vector<VPNLocation>& list) {
    QStringList out;
    for (const auto& l : list) out << QString::fromStdString(l.region);
    return out;
}

// "KINGDOM" matching "United Kingdom" shows the match ignores case. In the "germany" case, the
// connected us-west-2 is kept even though it does not match, and it stays in its original place
// after eu-central-1.
TEST(MacLocationSidebar, TheFilterKeepsTheConnectedLocationAndMatchesNameAndCountry) {
    const struct {
        const char* search;
        std::optional<std::string> connected;
        QStringList expected;
    } cases[] = {
        {"", std::nullopt, {"us-east-1", "eu-west-2", "eu-central-1", "us-west-2"}},
        {"united", std::nullopt, {"us-east-1", "eu-west-2", "us-west-2"}},
        {"KINGDOM", std::nullopt, {"eu-west-2"}},
        {"eu-west", std::nullopt, {}},                                                 // region codes are not searched
        {" ", std::nullopt, {"us-east-1", "eu-west-2", "eu-central-1", "us-west-2"}},  // "name country" has a space
        {"germany", std::string("us-west-2"), {"eu-central-1", "us-west-2"}},
        {"zzz", std::string("eu-west-2"), {"eu-west-2"}},
    };
    // SCOPED_TRACE labels each failure with its search text; the empty-search case traces as an
    // empty string.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search);
        EXPECT_EQ(regions(MacLocationSidebar::filteredLocations(sidebarLocations(), c.connected, c.search)),
                  c.expected);
    }
    // An empty location list gives an empty result, even when the empty search would keep every
    // row.
    EXPECT_TRUE(MacLocationSidebar::filteredLocations({}, std::nullopt, "").empty());
}

TEST(MacLocationSidebar, RowsShowTheConnectedMarkTheLockAndWhatCanBeChosen) {
    MacLocationSidebar sidebar;
    sidebar.resize(280, 600);
    sidebar.show();
    // The state fields are used positionally: the locations, the region the rows highlight, the
    // connected region, an error message, whether loading, and whether a switch is possible.
    sidebar.setState({sidebarLocations(), "us-west-2", std::string("us-west-2"), std::nullopt, false, true});
    QListWidget* list = sidebar.list();
    ASSERT_EQ(list->count(), 4);
    // The connected mark is a label found by the object name "connectedLocation-" plus the region,
    // so only the connected row has one.
    EXPECT_NE(sidebar.findChild<QLabel*>("connectedLocation-us-west-2"), nullptr);
    EXPECT_EQ(sidebar.findChild<QLabel*>("connectedLocation-us-west-2")->text(), "Connected");
    EXPECT_EQ(sidebar.findChild<QLabel*>("connectedLocation-us-east-1"), nullptr);
    // Frankfurt is not available: locked and not selectable.
    EXPECT_NE(list->itemWidget(list->item(2))->findChild<QLabel*>("lock"), nullptr);
    EXPECT_FALSE(list->item(2)->flags() & Qt::ItemIsSelectable);
    // Oregon is selected because the second state field names us-west-2.
    EXPECT_TRUE(list->item(3)->isSelected());
    test::saveScreenshot(&sidebar, "sidebar-light");

    // Choosing a row reports its region; the selection stays with the model's choice.
    QSignalSpy chosen(&sidebar, &MacLocationSidebar::regionChosen);
    // Selecting a row in code emits regionChosen once and synchronously, before any events run.
    list->item(1)->setSelected(true);
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen.first().at(0).toString(), "eu-west-2");
    // Events are drained before the check, so any queued update has run and the selection is
    // confirmed back on Oregon rather than only not yet moved.
    test::drainEvents();
    EXPECT_TRUE(list->item(3)->isSelected());
    EXPECT_FALSE(list->item(1)->isSelected());

    // While a switch is not possible every row is disabled.
    sidebar.setState({sidebarLocations(), "us-west-2", std::string("us-west-2"), std::nullopt, false, false});
    // With the last field false, every row has no flags at all, so it is neither enabled nor
    // selectable, not just locked.
    for (int i = 0; i < list->count(); ++i) EXPECT_EQ(list->item(i)->flags(), Qt::NoItemFlags);
}

// The highlighted row is the model's region, in both appearances: a click only reports the choice,
// and the highlight moves when the model's region changes or the filter shows the row again.
TEST(MacLocationSidebar, TheHighlightedRowIsTheModelsRegionInLightAndDark) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // The palette is set before the sidebar is built, so the sidebar starts in that
        // appearance.
        test::useDarkPalette(dark);
        MacLocationSidebar sidebar;
        sidebar.resize(280, 600);
        sidebar.show();
        // No connected region here, so the rows show their country rather than "Connected".
        sidebar.setState({sidebarLocations(), "eu-west-2", std::nullopt, std::nullopt, false, true});
        test::drainEvents();
        QListWidget* list = sidebar.list();
        EXPECT_EQ(test::highlightedRows(list), QStringList{"eu-west-2"});
        EXPECT_TRUE(list->item(1)->isSelected());
        test::saveScreenshot(&sidebar, dark ? "sidebar-selected-dark" : "sidebar-selected-light");

        QSignalSpy chosen(&sidebar, &MacLocationSidebar::regionChosen);
        // A real mouse click on row 0's centre, sent through the viewport, goes down the same path
        // a user's click does.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
        ASSERT_EQ(chosen.count(), 1);
        EXPECT_EQ(chosen.first().at(0).toString(), "us-east-1");
        // The highlight is checked both before and after draining events, so it does not move,
        // even briefly, towards the clicked row.
        EXPECT_EQ(test::highlightedRows(list), QStringList{"eu-west-2"});
        test::drainEvents();
        EXPECT_EQ(test::highlightedRows(list), QStringList{"eu-west-2"});

        sidebar.setState({sidebarLocations(), "us-east-1", std::nullopt, std::nullopt, false, true});
        EXPECT_EQ(test::highlightedRows(list), QStringList{"us-east-1"});
        EXPECT_TRUE(list->item(0)->isSelected());
        EXPECT_FALSE(list->item(1)->isSelected());

        // Filtered out, the chosen row leaves nothing highlighted; shown again, it is highlighted.
        sidebar.setSearch("kingdom");
        // "kingdom" leaves only London, so us-east-1, the model's region, has no row.
        ASSERT_EQ(list->count(), 1);
        EXPECT_EQ(test::highlightedRows(list), QStringList{});
        EXPECT_TRUE(list->selectedItems().isEmpty());
        sidebar.setSearch("united");
        // The highlight comes back when the filter shows the row again, with no new setState call.
        EXPECT_EQ(test::highlightedRows(list), QStringList{"us-east-1"});

        // The model's region may be a locked row (chosen before it became unavailable).
        sidebar.setSearch("");
        // Here every row is disabled and Frankfurt is locked, yet it is still the highlighted row.
        sidebar.setState({sidebarLocations(), "eu-central-1", std::nullopt, std::nullopt, false, false});
        EXPECT_EQ(test::highlightedRows(list), QStringList{"eu-central-1"});
    }
    // Restores the light palette so later tests start from the default appearance.
    test::useDarkPalette(false);
}

// Every text of the selected row, "Connected" included, reads at 4.5:1 or more against the
// selection behind it as the window draws both, in light and dark: small thin strokes are drawn
// lighter than the colour they are given. So does the search field's placeholder on the field.
TEST(MacLocationSidebar, TheSelectedRowsTextsAndTheSearchPlaceholderAreReadableInLightAndDark) {
    // With a connected region, the row's second text is "Connected" in place of the country.
    const struct {
        bool dark;
        std::optional<std::string> connected;
        QStringList texts;
    } cases[] = {
        {false, std::string("us-west-2"), {"Oregon", "Connected"}},
        {true, std::string("us-west-2"), {"Oregon", "Connected"}},
        {false, std::nullopt, {"Oregon", "United States"}},
        {true, std::nullopt, {"Oregon", "United States"}},
    };
    for (const auto& c : cases) {
        // Gives names such as "dark-connected" or "light", used for the trace and the screenshot
        // file.
        const std::string name = std::string(c.dark ? "dark" : "light") + (c.connected ? "-connected" : "");
        SCOPED_TRACE(name);
        test::useDarkPalette(c.dark);
        MacLocationSidebar sidebar;
        sidebar.resize(280, 600);
        sidebar.show();
        sidebar.setState({sidebarLocations(), "us-west-2", c.connected, std::nullopt, false, true});
        test::drainEvents();
        QListWidget* list = sidebar.list();
        ASSERT_EQ(test::highlightedRows(list), QStringList{"us-west-2"});
        QListWidgetItem* item = list->item(3);
        const QRect rect = list->visualItemRect(item);
        // One grab of the whole sidebar; every colour below is sampled from this same image.
        const QImage shown = sidebar.grab().toImage();
        // The selection beside the texts, where the row draws nothing of its own.
        const QPoint beside(rect.right() - 8, rect.center().y());
        // The point is 8 px inside the row's right edge at its vertical centre, in viewport
        // coordinates.
        const QColor selection = test::shownColor(shown, &sidebar, list->viewport(), beside);
        QWidget* row = list->itemWidget(item);
        ASSERT_NE(row, nullptr);
        QStringList texts;
        // Labels with no text are skipped for both checks. The texts are gathered in findChildren
        // order, so the comparison with c.texts also checks their order.
        for (QLabel* label : row->findChildren<QLabel*>()) {
            if (label->text().isEmpty()) continue;
            texts << label->text();
            const QColor ink = test::drawnInk(shown, &sidebar, label, selection);
            EXPECT_GE(test::contrastRatio(ink, selection), 4.5)
                << label->text().toStdString() << ": " << ink.name().toStdString() << " on "
                << selection.name().toStdString();
        }
        EXPECT_EQ(texts, c.texts);

        // The placeholder inside the field's frame (right of where a text cursor would be).
        auto* search = sidebar.findChild<MacLocationSearch*>();
        ASSERT_NE(search, nullptr);
        // The placeholder is drawn only while the field is empty, so this is asserted before
        // sampling.
        ASSERT_TRUE(search->text().isEmpty());
        // The field's colour is sampled 8 px from its right edge and 6 px from its top.
        const QColor field = test::shownColor(shown, &sidebar, search, QPoint(search->width() - 8, 6));
        const QColor placeholder =
            test::drawnInk(shown, &sidebar, search, field, search->rect().adjusted(8, 3, -30, -3));
        EXPECT_GE(test::contrastRatio(placeholder, field), 4.5)
            << "placeholder " << placeholder.name().toStdString() << " on " << field.name().toStdString();
        test::saveScreenshot(&sidebar, QStringLiteral("sidebar-selected-texts-") + QString::fromStdString(name));
    }
    test::useDarkPalette(false);
}

TEST(MacLocationSidebar, TheFooterShowsTheErrorWithRetryOrTheLoadingIndicator) {
    MacLocationSidebar sidebar;
    sidebar.show();
    QSignalSpy retries(&sidebar, &MacLocationSidebar::retryRequested);
    // The error and loading are both set: the error label and retry show and the progress bar
    // hides.
    sidebar.setState({sidebarLocations(), "us-west-2", std::nullopt, std::string("Couldn’t load locations. Try again."),
                      true, true});
    auto* error = sidebar.findChild<QLabel*>("locationError");
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), "Couldn’t load locations. Try again.");
    EXPECT_TRUE(sidebar.retryButton()->isVisible());
    EXPECT_FALSE(sidebar.findChild<QProgressBar*>("locationsLoading")->isVisible());
    // Clicking retry emits retryRequested exactly once.
    QTest::mouseClick(sidebar.retryButton(), Qt::LeftButton);
    EXPECT_EQ(retries.count(), 1);

    // With no error and loading set, the progress bar shows and the error hides.
    sidebar.setState({sidebarLocations(), "us-west-2", std::nullopt, std::nullopt, true, true});
    EXPECT_FALSE(error->isVisible());
    EXPECT_TRUE(sidebar.findChild<QProgressBar*>("locationsLoading")->isVisible());
    // With neither an error nor loading, the footer hides the progress bar and the retry button.
    sidebar.setState({sidebarLocations(), "us-west-2", std::nullopt, std::nullopt, false, true});
    EXPECT_FALSE(sidebar.findChild<QProgressBar*>("locationsLoading")->isVisible());
    EXPECT_FALSE(sidebar.retryButton()->isVisible());
}

TEST(MacLocationSidebar, TypingFiltersAndAHiddenSidebarTakesNoInput) {
    MacLocationSidebar sidebar;
    sidebar.show();
    sidebar.setState({sidebarLocations(), "us-west-2", std::nullopt, std::nullopt, false, true});
    QSignalSpy searches(&sidebar, &MacLocationSidebar::searchChanged);
    QTest::keyClicks(sidebar.searchField(), "lon");
    // Each of the three typed keys emits searchChanged once. Only "London" contains "lon", so a
    // single row remains.
    EXPECT_EQ(searches.count(), 3);
    EXPECT_EQ(sidebar.list()->count(), 1);
    // Turning off interaction disables the search field but keeps its text.
    sidebar.setInteractive(false);
    EXPECT_FALSE(sidebar.searchField()->isEnabled());
    // The search text survives while hidden.
    EXPECT_EQ(sidebar.search(), "lon");
}

}  // namespace
}  // namespace kelvo
