// The screens the preview arguments promise, in the real window: the plain preview's dashboard,
// and the paired preview's "Update needed" screen (a paired model outside preview data mode whose
// demo backend reports no manifest, which the application's own backend policy blocks), laid out
// on the canvas with the brand's type and colours, with its devices in the settings sheet.
#include <gtest/gtest.h>

#include <QDialog>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

#include "KelvoCore/ConnectionDiagnostics.h"
#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/settings/MacSettingsView.h"
#include "KelvoMac/settings/SettingsDeviceRow.h"
#include "KelvoMac/settings/SettingsDevicesSection.h"
#include "KelvoMac/settings/SettingsFormSection.h"
#include "KelvoMac/shell/BrandPalette.h"
#include "KelvoMac/shell/BrindleVPNMacApp.h"
#include "KelvoMac/shell/MacCanvas.h"
#include "KelvoMac/shell/MacDashboardView.h"
#include "KelvoMac/shell/MacMainWindow.h"
#include "KelvoMac/shell/MacRootView.h"
#include "KelvoMac/shell/ShellText.h"
#include "KelvoMac/updater/BackendUpdateSection.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "tests/KelvoMac/shell/PreviewEnvironment.h"
#include "tests/KelvoMac/shell/ShellTestApp.h"
#include "tests/KelvoMac/shell/ShellTestSupport.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

class PreviewScreensTest : public ::testing::Test {
protected:
    void TearDown() override {
        app_.reset();
        VirtualSleepScheduler::drainEvents();
    }

    // Launches the preview with these arguments and waits until its first status check is done:
    // only then does the backend policy judge the session's backend.
    void launch(std::vector<std::string> arguments) {
        app_ = std::make_unique<BrindleVPNMacApp>(test::previewEnvironment(
            scheduler_, diagnostics_, {.arguments = std::move(arguments), .shippedPolicy = true}));
        app_->openMainWindow();
        ASSERT_TRUE(test::settleUntil(
            scheduler_, [&] { return app_->model().lastChecked().has_value(); }, 250ms));
        VirtualSleepScheduler::drainEvents();
    }

    QTemporaryDir directory_;
    VirtualSleepScheduler scheduler_;
    ConnectionDiagnostics diagnostics_{directory_.path().toStdString(), "app"};
    std::unique_ptr<BrindleVPNMacApp> app_;
};

TEST_F(PreviewScreensTest, ThePlainPreviewShowsTheDashboard) {
    launch({});
    AppModel& model = app_->model();
    EXPECT_TRUE(model.isDemo());
    EXPECT_FALSE(model.backendConnectionBlock());
    EXPECT_EQ(app_->rootView()->screen(), MacRootView::Screen::dashboard);
    EXPECT_EQ(app_->rootView()->currentWidget(), static_cast<QWidget*>(app_->rootView()->dashboard()));
    EXPECT_TRUE(app_->rootView()->currentWidget()->isVisible());
    test::saveScreenshot(app_->mainWindow(), QStringLiteral("preview-dashboard"));
}

TEST_F(PreviewScreensTest, ThePairedPreviewShowsTheStyledUpdateNeededScreenAndItsDevices) {
    launch({"--paired-preview", "--devices-preview"});
    EXPECT_TRUE(app_->model().isPaired());
    EXPECT_FALSE(app_->model().isDemo());
    EXPECT_EQ(app_->model().session().backend, std::nullopt);
    EXPECT_TRUE(app_->model().backendConnectionBlock());
    ASSERT_EQ(app_->rootView()->screen(), MacRootView::Screen::requiredUpdate);
    auto* screen = qobject_cast<RequiredBackendUpdateView*>(app_->rootView()->currentWidget());
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(screen->isVisible());
    test::saveScreenshot(app_->mainWindow(), QStringLiteral("preview-required-update"));

    // The texts, exactly, and nothing to disconnect.
    EXPECT_EQ(screen->title()->text(), "Update needed");
    EXPECT_EQ(screen->lead()->text(), "Update your VPN before starting a new connection.");
    auto* section = screen->findChild<BackendUpdateSection*>();
    ASSERT_NE(section, nullptr);
    auto* card = screen->findChild<SettingsFormSection*>(QStringLiteral("requiredBackendUpdateUpdates"));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->header(), "Updates");
    auto* blocked = section->findChild<QLabel*>(QStringLiteral("backendUpdateBlocked"));
    ASSERT_NE(blocked, nullptr);
    EXPECT_EQ(blocked->text(),
              "Install the latest app to continue. If you’re already up to date, contact support for help.");
    // Every text shows whole: the wrapped sentence has the height its width needs.
    EXPECT_GE(blocked->height(), blocked->heightForWidth(blocked->width()));
    EXPECT_EQ(screen->helpButton()->text(), "Help and settings");
    EXPECT_TRUE(screen->helpButton()->isVisible());
    EXPECT_FALSE(screen->disconnectButton()->isVisible());

    // The canvas behind it, the large bold title in the brand's ink, the lead in its secondary ink
    // and the actions in its accent.
    auto* canvas = screen->findChild<MacCanvas*>();
    ASSERT_NE(canvas, nullptr);
    EXPECT_EQ(canvas->size(), screen->size());
    EXPECT_EQ(screen->title()->font(), ShellText::font(TextStyle::largeTitle, QFont::Bold));
    EXPECT_EQ(screen->title()->palette().color(QPalette::WindowText), BrandPalette::ink().resolved(*screen));
    EXPECT_EQ(screen->lead()->palette().color(QPalette::WindowText), BrandPalette::secondaryInk().resolved(*screen));
    EXPECT_EQ(screen->helpButton()->palette().color(QPalette::ButtonText), BrandPalette::accent().resolved(*screen));

    // "Help and settings" opens the settings sheet with the preview's two devices.
    QTest::mouseClick(screen->helpButton(), Qt::LeftButton);
    EXPECT_TRUE(app_->model().showSettings());
    ASSERT_TRUE(test::spinEventsUntil([&] {
        QDialog* sheet = app_->rootView()->settingsSheet();
        return sheet && sheet->isVisible() && sheet->findChild<MacSettingsView*>();
    }));
    QStringList names;
    for (SettingsDeviceRow* row : app_->rootView()->settingsSheet()->findChild<MacSettingsView*>()->devices()->rows())
        names << row->nameLabel()->text();
    EXPECT_EQ(names, (QStringList{QStringLiteral("iPhone"), QStringLiteral("MacBook")}));
}

// The update screen's cards stand apart from the canvas, and every text on them reads at 4.5:1 or
// more against the card, both as drawn, in light and dark.
TEST_F(PreviewScreensTest, TheUpdateScreensCardsAndTheirTextsAreReadableInLightAndDark) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        test::useDarkPalette(dark);
        launch({"--paired-preview"});
        ASSERT_EQ(app_->rootView()->screen(), MacRootView::Screen::requiredUpdate);
        auto* screen = qobject_cast<RequiredBackendUpdateView*>(app_->rootView()->currentWidget());
        ASSERT_NE(screen, nullptr);
        VirtualSleepScheduler::drainEvents();
        test::saveScreenshot(app_->mainWindow(), dark ? QStringLiteral("preview-required-update-dark")
                                                      : QStringLiteral("preview-required-update-light"));
        const QImage shown = screen->grab().toImage();
        auto* canvas = screen->findChild<MacCanvas*>();
        ASSERT_NE(canvas, nullptr);
        const QColor behind = test::shownColor(shown, screen, canvas, QPoint(4, 4));
        const auto cards = screen->findChildren<SettingsFormSection*>();
        ASSERT_EQ(cards.size(), 3);
        int texts = 0;
        for (SettingsFormSection* section : cards) {
            QWidget* card = section->card();
            // Inside the border, left of the rows' margin: the card's own fill.
            const QColor fill = test::shownColor(shown, screen, card, QPoint(6, card->height() / 2));
            EXPECT_GE(test::contrastRatio(fill, behind), 1.08)
                << "card " << fill.name().toStdString() << " on canvas " << behind.name().toStdString();
            for (QWidget* widget : card->findChildren<QWidget*>()) {
                if (!widget->isVisible()) continue;
                QString text;
                if (auto* label = qobject_cast<QLabel*>(widget))
                    text = label->text();
                else if (auto* button = qobject_cast<QPushButton*>(widget))
                    text = button->text();
                if (text.isEmpty()) continue;
                ++texts;
                const QColor ink = test::drawnInk(shown, screen, widget, fill);
                EXPECT_GE(test::contrastRatio(ink, fill), 4.5)
                    << text.toStdString() << ": " << ink.name().toStdString() << " on " << fill.name().toStdString();
            }
        }
        EXPECT_GE(texts, 4);  // the title, the lead, the update text and "Help and settings"
        app_.reset();
        VirtualSleepScheduler::drainEvents();
    }
    test::useDarkPalette(false);
}

// The settings sheet's sections, "Updates" among them, are cards apart from the sheet's canvas in
// light and dark, each under a heading alike in font, colour and indent.
TEST_F(PreviewScreensTest, TheSettingsSheetsCardsStandApartUnderHeadingsAlikeInLightAndDark) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        test::useDarkPalette(dark);
        launch({"--paired-preview", "--devices-preview"});
        app_->model().setShowSettings(true);
        MacSettingsView* view = nullptr;
        ASSERT_TRUE(test::spinEventsUntil([&] {
            QDialog* sheet = app_->rootView()->settingsSheet();
            view = sheet && sheet->isVisible() ? sheet->findChild<MacSettingsView*>() : nullptr;
            return view != nullptr;
        }));
        VirtualSleepScheduler::drainEvents();
        const QString name = dark ? QStringLiteral("settings-sheet-dark") : QStringLiteral("settings-sheet-light");
        test::saveScreenshot(app_->rootView()->settingsSheet(), name);
        auto* canvas = view->findChild<MacCanvas*>();
        ASSERT_NE(canvas, nullptr);
        auto* scroll = view->findChild<QScrollArea*>(QStringLiteral("settingsForm"));
        ASSERT_NE(scroll, nullptr);

        // From the top of the form down.
        QList<SettingsFormSection*> sections = view->findChildren<SettingsFormSection*>();
        sections.removeIf([](SettingsFormSection* section) { return !section->isVisible(); });
        std::ranges::sort(sections, {},
                          [&](SettingsFormSection* section) { return section->mapTo(view, QPoint()).y(); });
        QStringList headings;
        std::optional<int> indent;
        for (SettingsFormSection* section : sections) {
            // Scrolled into view, so the sheet draws it.
            scroll->ensureWidgetVisible(section->card(), 0, 0);
            VirtualSleepScheduler::drainEvents();
            const QImage shown = view->grab().toImage();
            const QColor behind = test::shownColor(shown, view, canvas, QPoint(4, canvas->height() - 4));
            QWidget* card = section->card();
            // Inside the border, left of the rows' margin: the card's own fill.
            const QColor fill = test::shownColor(shown, view, card, QPoint(6, card->height() / 2));
            EXPECT_GE(test::contrastRatio(fill, behind), 1.08)
                << section->header().toStdString() << ": card " << fill.name().toStdString() << " on canvas "
                << behind.name().toStdString();
            // The border: darker than the fill in light, lighter in dark.
            const QColor border = test::shownColor(shown, view, card, QPoint(0, card->height() / 2));
            EXPECT_GE(test::contrastRatio(border, behind), test::contrastRatio(fill, behind))
                << section->header().toStdString() << ": border " << border.name().toStdString();
            if (section->header().isEmpty()) continue;
            headings << section->header();
            auto* heading = section->findChild<QLabel*>(QStringLiteral("sectionHeader"));
            ASSERT_NE(heading, nullptr);
            EXPECT_EQ(heading->font(), ShellText::font(TextStyle::headline, QFont::DemiBold))
                << heading->text().toStdString();
            EXPECT_EQ(heading->palette().color(QPalette::WindowText), view->palette().color(QPalette::WindowText))
                << heading->text().toStdString();
            // The heading's text starts where every other one does.
            const int left = heading->mapTo(view, heading->contentsRect().topLeft()).x();
            if (!indent) indent = left;
            EXPECT_EQ(left, *indent) << heading->text().toStdString();
        }
        EXPECT_EQ(headings, (QStringList{"Connection diagnostics", "Updates", "Connection", "Devices", "About"}));
        // No heading of a group box's own besides.
        for (QGroupBox* box : view->findChildren<QGroupBox*>())
            if (box->isVisible()) {
                EXPECT_EQ(box->title(), QString());
            }
        scroll->ensureWidgetVisible(view->about(), 0, 0);
        VirtualSleepScheduler::drainEvents();
        test::saveScreenshot(app_->rootView()->settingsSheet(), name + QStringLiteral("-end"));
        app_.reset();
        VirtualSleepScheduler::drainEvents();
    }
    test::useDarkPalette(false);
}

}  // namespace
}  // namespace kelvo
