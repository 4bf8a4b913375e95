// Light and dark switched while each main screen (and the settings sheet) is shown, before its first
// paint and while it shows; switched back and forth with no event loop between, and in a burst; the
// appearance in force given again (the desktop's answer equal to it, or no preference on a light
// desktop); and every widget under a style sheet polished again: afterwards every screen looks as it
// does when launched in the last appearance, as drawn: its texts at 4.5:1 or more, its cards apart
// from the canvas, its headings visible, the sidebar's selected row visible and its toggle's icon
// drawn in the new ink.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMap>
#include <QScrollArea>
#include <QStyle>
#include <QTemporaryDir>
#include <QToolButton>
#include <algorithm>
#include <functional>

#include "KelvoCore/ConnectionDiagnostics.h"
#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/settings/MacSettingsView.h"
#include "KelvoMac/settings/SettingsFormSection.h"
#include "KelvoMac/shell/BrindleVPNMacApp.h"
#include "KelvoMac/shell/MacAppearance.h"
#include "KelvoMac/shell/MacCanvas.h"
#include "KelvoMac/shell/MacDashboardDetail.h"
#include "KelvoMac/shell/MacDashboardView.h"
#include "KelvoMac/shell/MacLocationSearch.h"
#include "KelvoMac/shell/MacLocationSidebar.h"
#include "KelvoMac/shell/MacMainWindow.h"
#include "KelvoMac/shell/MacOnboardingView.h"
#include "KelvoMac/shell/MacRootView.h"
#include "KelvoMac/shell/SettingsToolbarItem.h"
#include "Platform/app/MemoryKeychain.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "tests/KelvoMac/shell/PreviewEnvironment.h"
#include "tests/KelvoMac/shell/ShellTestApp.h"
#include "tests/KelvoMac/shell/ShellTestSupport.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using Scheme = MacAppearance::Scheme;

enum class MainScreen { dashboard, requiredUpdate, onboarding, verification, recoveryUpdateUnavailable, settingsSheet };
// When the appearance changes: right after the window opened (before its first paint, as a portal
// that answers at once does), while the screen is shown, or (the sheet) before it opens. Or once
// the screen shows the appearance the case ends in (launched in it, or switched to it and settled):
// the other one and back with no event loop between them (a portal's answer and change read in one
// go), a burst of fifty switches with the event loop running between some of them, the same
// appearance given again (the portal's answer equal to it, or no preference on a light desktop), or
// no switch but every widget under a style sheet polished again (as a changed style sheet does).
enum class Moment { beforeFirstPaint, whileShown, beforeSheetOpens, backAndForth, burst, unchanged, repolished };

const char* name(MainScreen screen) {
    switch (screen) {
        case MainScreen::dashboard: return "dashboard";
        case MainScreen::requiredUpdate: return "required-update";
        case MainScreen::onboarding: return "onboarding";
        case MainScreen::verification: return "verification";
        case MainScreen::recoveryUpdateUnavailable: return "recovery-update-unavailable";
        case MainScreen::settingsSheet: return "settings-sheet";
    }
    return "";
}

// One thing measured on a screen: a colour as drawn against the colour behind it.
struct Measure {
    QColor ink;
    QColor behind;
    double minimum = 4.5;
};
using Measures = QMap<QString, Measure>;

// The colour most pixels of `area` (in `widget`'s coordinates; all of it when empty) show.
QColor dominantColor(const QImage& shown, const QWidget* root, const QWidget* widget, QRect area = {}) {
    if (area.isEmpty()) area = widget->rect();
    const double ratio = shown.devicePixelRatio();
    const QRect pixels =
        QRect(widget->mapTo(root, area.topLeft()) * ratio, area.size() * ratio).intersected(shown.rect());
    QHash<QRgb, int> counts;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        for (int x = pixels.left(); x <= pixels.right(); ++x) ++counts[shown.pixel(x, y)];
    QRgb most = 0;
    int best = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > best) {
            best = it.value();
            most = it.key();
        }
    }
    return QColor::fromRgb(most);
}

void add(Measures& measures, QString item, Measure measure) {
    QString key = item;
    for (int n = 2; measures.contains(key); ++n) key = item + QStringLiteral(" #%1").arg(n);
    measures.insert(key, measure);
}

// Every enabled text (labels and buttons) of `container` that `root` shows whole: its ink against
// the colour around it.
void measureTexts(Measures& measures, const QImage& shown, QWidget* root, QWidget* container) {
    for (QWidget* widget : container->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(root) || !widget->isEnabled()) continue;
        QString text;
        if (auto* label = qobject_cast<QLabel*>(widget))
            text = label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(widget))
            text = button->text();
        if (text.trimmed().isEmpty()) continue;
        // Each launch draws a code of its own.
        if (widget->objectName() == QStringLiteral("pairingVerificationCode")) text = QStringLiteral("code");
        if (widget->visibleRegion().boundingRect() != widget->rect()) continue;  // scrolled away
        const QColor behind = dominantColor(shown, root, widget);
        add(measures, widget->objectName() + QStringLiteral(" \"") + text.left(24) + QStringLiteral("\""),
            {test::drawnInk(shown, root, widget, behind), behind});
    }
}

// An icon-only control: its symbol against the colour around it.
void measureIcon(Measures& measures, const QImage& shown, QWidget* root, const QString& item, QWidget* control) {
    const QColor behind = dominantColor(shown, root, control);
    add(measures, item, {test::drawnInk(shown, root, control, behind), behind, 3.0});
}

Measures measureDashboard(MacDashboardView* dashboard) {
    Measures measures;
    QWidget* root = dashboard->window();
    const QImage shown = root->grab().toImage();
    MacLocationSidebar* sidebar = dashboard->sidebar();
    QListWidget* list = sidebar->list();
    const QColor sidebarFill =
        test::shownColor(shown, root, list->viewport(), QPoint(4, list->viewport()->height() - 2));
    const auto selected = list->selectedItems();
    EXPECT_EQ(selected.size(), 1);
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem* item = list->item(i);
        const QRect rect = list->visualItemRect(item);
        // Beside the row's texts, where the row draws nothing of its own.
        const QColor fill =
            test::shownColor(shown, root, list->viewport(), QPoint(rect.right() - 8, rect.center().y()));
        const QString region = item->data(Qt::UserRole).toString();
        if (item->isSelected()) add(measures, QStringLiteral("selected row ") + region, {fill, sidebarFill, 1.25});
        for (QLabel* label : list->itemWidget(item)->findChildren<QLabel*>()) {
            if (label->text().isEmpty()) continue;
            add(measures,
                QStringLiteral("row ") + region + QStringLiteral(" \"") + label->text() + QStringLiteral("\""),
                {test::drawnInk(shown, root, label, fill), fill});
        }
    }
    add(measures, QStringLiteral("sidebar header"),
        {test::drawnInk(shown, root, sidebar->findChild<QLabel*>(QStringLiteral("locationsHeader")), sidebarFill),
         sidebarFill});
    // The search field's placeholder against the field inside its frame, right of the text cursor.
    auto* search = sidebar->findChild<MacLocationSearch*>();
    EXPECT_TRUE(search->text().isEmpty());
    const QRect inside = search->rect().adjusted(8, 3, -30, -3);
    const QColor field = dominantColor(shown, root, search, inside);
    const QColor placeholder = test::drawnInk(shown, root, search, field, inside);
    add(measures, QStringLiteral("search placeholder"), {placeholder, field});
    measureIcon(measures, shown, root, QStringLiteral("sidebar toggle"), dashboard->sidebarToggle());
    measureIcon(measures, shown, root, QStringLiteral("settings button"), dashboard->detail()->settingsButton());
    measureTexts(measures, shown, root, dashboard->detail());
    return measures;
}

// Cards against the canvas behind them, the headings above them and every text on them.
void measureCards(Measures& measures, const QImage& shown, QWidget* root, QWidget* container, const QColor& canvas) {
    for (SettingsFormSection* section : container->findChildren<SettingsFormSection*>()) {
        if (!section->isVisibleTo(root) || section->visibleRegion().boundingRect() != section->rect()) continue;
        QWidget* card = section->card();
        // Inside the border, left of the rows' margin: the card's own fill.
        const QColor fill = test::shownColor(shown, root, card, QPoint(6, card->height() / 2));
        add(measures, QStringLiteral("card ") + section->objectName() + QStringLiteral(" ") + section->header(),
            {fill, canvas, 1.08});
        measureTexts(measures, shown, root, section);
    }
}

Measures measureRequiredUpdate(QWidget* screen) {
    Measures measures;
    const QImage shown = screen->grab().toImage();
    const QColor canvas = test::shownColor(shown, screen, screen->findChild<MacCanvas*>(), QPoint(4, 4));
    measureCards(measures, shown, screen, screen, canvas);
    return measures;
}

// The screens that bring their texts on the window's own background: every text against it.
Measures measureWindowTexts(QWidget* screen) {
    Measures measures;
    const QImage shown = screen->window()->grab().toImage();
    measureTexts(measures, shown, screen->window(), screen);
    return measures;
}

// Scrolls the sheet's form from the top down, measuring what each position shows.
Measures measureSheet(QDialog* sheet) {
    Measures measures;
    auto* view = sheet->findChild<MacSettingsView*>();
    auto* scroll = view->findChild<QScrollArea*>(QStringLiteral("settingsForm"));
    auto* canvasWidget = view->findChild<MacCanvas*>();
    QList<SettingsFormSection*> sections = view->findChildren<SettingsFormSection*>();
    sections.removeIf([](SettingsFormSection* section) { return !section->isVisible(); });
    EXPECT_GE(sections.size(), 5);
    for (SettingsFormSection* section : sections) {
        scroll->ensureWidgetVisible(section->card(), 0, 0);
        VirtualSleepScheduler::drainEvents();
        const QImage shown = view->grab().toImage();
        const QColor canvas = test::shownColor(shown, view, canvasWidget, QPoint(4, canvasWidget->height() - 4));
        Measures here;
        measureCards(here, shown, view, section->parentWidget(), canvas);
        for (auto it = here.cbegin(); it != here.cend(); ++it) measures.insert(it.key(), it.value());
    }
    return measures;
}

struct SwitchCase {
    MainScreen screen;
    Scheme from;
    Scheme to;
    Moment moment;
};

std::string caseName(const SwitchCase& c) {
    const char* moment = "";
    switch (c.moment) {
        case Moment::beforeFirstPaint: moment = "before-first-paint"; break;
        case Moment::whileShown: moment = "while-shown"; break;
        case Moment::beforeSheetOpens: moment = "before-sheet-opens"; break;
        case Moment::backAndForth: moment = "back-and-forth"; break;
        case Moment::burst: moment = "burst"; break;
        case Moment::unchanged: moment = "unchanged"; break;
        case Moment::repolished: moment = "repolished"; break;
    }
    const char* change = c.from == c.to ? "-in-" : "-to-";
    return std::string(name(c.screen)) + change + (c.to == Scheme::dark ? "dark-" : "light-") + moment;
}

Scheme other(Scheme scheme) {
    return scheme == Scheme::dark ? Scheme::light : Scheme::dark;
}

class AppearanceSwitchTest : public ::testing::TestWithParam<SwitchCase> {
protected:
    static void SetUpTestSuite() {
        // Secrets in memory, as a preview run keeps them: the desktop's keychain stays untouched.
        KeychainStore::setBackend(std::make_shared<MemoryKeychain>());
        test::useDarkPalette(false);
        appearance_ = new MacAppearance;
    }
    static void TearDownTestSuite() {
        appearance_->apply(Scheme::light);
        delete appearance_;
        appearance_ = nullptr;
    }
    void TearDown() override {
        app_.reset();
        VirtualSleepScheduler::drainEvents();
        appearance_->apply(Scheme::light);
    }

    // Opens the window on `screen`'s launch arguments; `opened` runs right after the window opened,
    // before the event loop has run.
    void launch(MainScreen screen, const std::function<void()>& opened = {}) {
        std::vector<std::string> arguments;
        if (screen == MainScreen::requiredUpdate || screen == MainScreen::settingsSheet)
            arguments.push_back("--paired-preview");
        if (screen == MainScreen::settingsSheet) arguments.push_back("--devices-preview");
        if (screen == MainScreen::onboarding) arguments.push_back("--unpaired-preview");
        if (screen == MainScreen::verification) arguments.push_back("--pairing-preview");
        if (screen == MainScreen::recoveryUpdateUnavailable)
            arguments.push_back("--recovery-update-unavailable-preview");
        app_ = std::make_unique<BrindleVPNMacApp>(test::previewEnvironment(
            scheduler_, diagnostics_, {.arguments = std::move(arguments), .shippedPolicy = true}));
        const bool unpaired = screen == MainScreen::onboarding || screen == MainScreen::verification;
        if (unpaired) app_->model().setIsDemo(false);
        app_->openMainWindow();
        if (opened) opened();
        const MacRootView::Screen expected = rootScreen(screen);
        // A paired or preview model shows its screen once its first status check is done.
        ASSERT_TRUE(test::settleUntil(
            scheduler_,
            [&] {
                return app_->rootView()->screen() == expected && (unpaired || app_->model().lastChecked().has_value());
            },
            250ms));
        VirtualSleepScheduler::drainEvents();
        ASSERT_EQ(app_->rootView()->screen(), expected);
    }

    static MacRootView::Screen rootScreen(MainScreen screen) {
        switch (screen) {
            case MainScreen::dashboard: return MacRootView::Screen::dashboard;
            case MainScreen::onboarding: return MacRootView::Screen::onboarding;
            case MainScreen::verification: return MacRootView::Screen::verification;
            case MainScreen::recoveryUpdateUnavailable: return MacRootView::Screen::recovery;
            case MainScreen::requiredUpdate:
            case MainScreen::settingsSheet: return MacRootView::Screen::requiredUpdate;
        }
        return MacRootView::Screen::dashboard;
    }

    QDialog* openSheet() {
        app_->model().setShowSettings(true);
        QDialog* sheet = nullptr;
        EXPECT_TRUE(test::spinEventsUntil([&] {
            sheet = app_->rootView()->settingsSheet();
            return sheet && sheet->isVisible() && sheet->findChild<MacSettingsView*>();
        }));
        VirtualSleepScheduler::drainEvents();
        return sheet;
    }

    static void settle() {
        VirtualSleepScheduler::drainEvents();
        test::spinEventsUntil([] { return false; }, 0.2);
        VirtualSleepScheduler::drainEvents();
    }

    Measures measure(MainScreen screen, const QString& picture) {
        settle();
        QWidget* current = app_->rootView()->currentWidget();
        switch (screen) {
            case MainScreen::dashboard:
                test::saveScreenshot(app_->mainWindow(), picture);
                return measureDashboard(app_->rootView()->dashboard());
            case MainScreen::requiredUpdate:
                test::saveScreenshot(app_->mainWindow(), picture);
                return measureRequiredUpdate(current);
            case MainScreen::onboarding:
            case MainScreen::verification:
            case MainScreen::recoveryUpdateUnavailable:
                test::saveScreenshot(app_->mainWindow(), picture);
                return measureWindowTexts(current);
            case MainScreen::settingsSheet: {
                QDialog* sheet = app_->rootView()->settingsSheet();
                test::saveScreenshot(sheet, picture);
                return measureSheet(sheet);
            }
        }
        return {};
    }

    // What a launch in `scheme` shows: the reference a switch must reach (measured once per run).
    Measures launchedIn(MainScreen screen, Scheme scheme) {
        static QMap<std::pair<MainScreen, Scheme>, Measures> launches;
        if (auto found = launches.constFind({screen, scheme}); found != launches.cend()) return *found;
        appearance_->apply(scheme);
        launch(screen);
        if (screen == MainScreen::settingsSheet) openSheet();
        const QString picture =
            QStringLiteral("appearance-%1-launched-%2").arg(name(screen), scheme == Scheme::dark ? "dark" : "light");
        Measures measures = measure(screen, picture);
        app_.reset();
        VirtualSleepScheduler::drainEvents();
        if (!measures.isEmpty()) launches.insert({screen, scheme}, measures);
        return measures;
    }

    static inline MacAppearance* appearance_ = nullptr;
    QTemporaryDir directory_;
    VirtualSleepScheduler scheduler_;
    ConnectionDiagnostics diagnostics_{directory_.path().toStdString(), "app"};
    std::unique_ptr<BrindleVPNMacApp> app_;
};

bool near(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 6 && std::abs(a.green() - b.green()) <= 6 &&
           std::abs(a.blue() - b.blue()) <= 6;
}

TEST_P(AppearanceSwitchTest, TheScreenLooksAsLaunchedInTheNewAppearance) {
    const SwitchCase c = GetParam();
    const Measures launched = launchedIn(c.screen, c.to);
    ASSERT_FALSE(launched.isEmpty());

    appearance_->apply(c.from);
    if (c.moment == Moment::beforeFirstPaint) {
        launch(c.screen, [&] { appearance_->apply(c.to); });
        if (c.screen == MainScreen::settingsSheet) openSheet();
    } else if (c.moment == Moment::beforeSheetOpens) {
        launch(c.screen);
        settle();
        appearance_->apply(c.to);
        settle();
        openSheet();
    } else {
        launch(c.screen);
        if (c.screen == MainScreen::settingsSheet) openSheet();
        settle();
        const bool settledFirst = c.moment == Moment::backAndForth || c.moment == Moment::burst ||
                                  c.moment == Moment::unchanged || c.moment == Moment::repolished;
        if (settledFirst && c.from != c.to) {
            appearance_->apply(c.to);
            settle();
        }
        switch (c.moment) {
            case Moment::backAndForth:
                appearance_->apply(other(c.to));
                appearance_->apply(c.to);
                break;
            case Moment::burst:
                // Ends in the appearance it started in, after an even number of switches.
                for (int i = 0; i < 50; ++i) {
                    appearance_->apply(i % 2 == 0 ? other(c.to) : c.to);
                    if (i % 3 == 0) VirtualSleepScheduler::drainEvents();
                }
                break;
            case Moment::unchanged:
                appearance_->apply(c.to);
                // No preference keeps the desktop's own palette: light here.
                if (c.to == Scheme::light) appearance_->apply(Scheme::followDesktop);
                break;
            case Moment::repolished:
                for (QWidget* widget : QApplication::allWidgets()) {
                    if (!widget->testAttribute(Qt::WA_StyleSheet)) continue;
                    widget->style()->unpolish(widget);
                    widget->style()->polish(widget);
                }
                break;
            default: appearance_->apply(c.to); break;
        }
    }
    const Measures switched = measure(c.screen, QStringLiteral("appearance-") + QString::fromStdString(caseName(c)));

    for (auto it = launched.cbegin(); it != launched.cend(); ++it) {
        const Measure& reference = it.value();
        const std::string item = it.key().toStdString();
        EXPECT_GE(test::contrastRatio(reference.ink, reference.behind), reference.minimum)
            << "launched: " << item << ": " << reference.ink.name().toStdString() << " on "
            << reference.behind.name().toStdString();
        ASSERT_TRUE(switched.contains(it.key())) << item << " is not shown after the switch";
        const Measure& seen = switched[it.key()];
        EXPECT_GE(test::contrastRatio(seen.ink, seen.behind), reference.minimum)
            << item << ": " << seen.ink.name().toStdString() << " on " << seen.behind.name().toStdString();
        EXPECT_TRUE(near(seen.ink, reference.ink) && near(seen.behind, reference.behind))
            << item << ": " << seen.ink.name().toStdString() << " on " << seen.behind.name().toStdString()
            << ", launched " << reference.ink.name().toStdString() << " on " << reference.behind.name().toStdString();
    }
}

std::vector<SwitchCase> switchCases() {
    std::vector<SwitchCase> cases;
    for (MainScreen screen :
         {MainScreen::dashboard, MainScreen::requiredUpdate, MainScreen::onboarding, MainScreen::verification,
          MainScreen::recoveryUpdateUnavailable, MainScreen::settingsSheet}) {
        for (auto [from, to] : {std::pair{Scheme::light, Scheme::dark}, std::pair{Scheme::dark, Scheme::light}}) {
            cases.push_back({screen, from, to, Moment::beforeFirstPaint});
            cases.push_back({screen, from, to, Moment::whileShown});
            if (screen == MainScreen::settingsSheet) cases.push_back({screen, from, to, Moment::beforeSheetOpens});
        }
        for (Scheme from : {Scheme::light, Scheme::dark})
            for (Scheme to : {Scheme::light, Scheme::dark})
                for (Moment moment : {Moment::backAndForth, Moment::burst, Moment::unchanged, Moment::repolished})
                    cases.push_back({screen, from, to, moment});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Screens, AppearanceSwitchTest, ::testing::ValuesIn(switchCases()),
                         [](const ::testing::TestParamInfo<SwitchCase>& param) {
                             std::string text = caseName(param.param);
                             std::replace(text.begin(), text.end(), '-', '_');
                             return text;
                         });

}  // namespace
}  // namespace kelvo
