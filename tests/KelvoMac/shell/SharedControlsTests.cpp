// The shared controls: button looks, the location search field and the settings button.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "KelvoMac/shell/BrandPalette.h"
#include "KelvoMac/shell/MacActionStyle.h"
#include "KelvoMac/shell/MacLocationSearch.h"
#include "KelvoMac/shell/SettingsToolbarItem.h"
#include "tests/KelvoMac/shell/ShellTestSupport.h"

namespace kelvo {
namespace {

struct ActionCase {
    const char* name;
    bool primary;
    bool enabled;
    bool dark;
    QColor background;  // invalid: not checked
    QColor label;
};

TEST(MacActionStyle, LabelAndTintFollowKindEnabledStateAndAppearance) {
    const ActionCase cases[] = {
        {"primary enabled", true, true, false, QColor::fromRgb(0x4FC3F7u), QColor::fromRgb(0x000000u)},
        {"primary disabled keeps tint", true, false, false, QColor::fromRgb(0x4FC3F7u), QColor::fromRgb(0x595959u)},
        {"primary disabled dark", true, false, true, QColor::fromRgb(0x4FC3F7u), QColor::fromRgb(0xA5A5A5u)},
        {"secondary enabled", false, true, false, QColor(), QColor::fromRgb(0x111111u)},
        {"secondary disabled", false, false, false, QColor(), QColor::fromRgb(0x595959u)},
        {"secondary enabled dark", false, true, true, QColor(), QColor::fromRgb(0xF5F5F5u)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::useDarkPalette(c.dark);
        QPushButton button(QStringLiteral("Continue"));
        if (c.primary)
            MacPrimaryAction::apply(&button);
        else
            MacSecondaryAction::apply(&button);
        button.setEnabled(c.enabled);
        const MacActionColors colors = macActionColors(&button);
        EXPECT_EQ(colors.label, c.label);
        if (c.background.isValid()) {
            EXPECT_EQ(colors.background, c.background);
        }
    }
    test::useDarkPalette(false);
}

TEST(MacActionStyle, PrimaryButtonPaintsItsTintAlsoInAnInactiveWindow) {
    QPushButton button(QStringLiteral("Connect"));
    MacPrimaryAction::apply(&button, MacControlSize::large);
    button.resize(160, 36);
    const QImage image = button.grab().toImage();
    EXPECT_EQ(image.pixelColor(80, 4), QColor::fromRgb(0x4FC3F7u));
    EXPECT_GE(button.minimumHeight(), 36);
}

TEST(MacLocationSearch, IsTheNamedSearchFieldAndReportsEveryKeystroke) {
    MacLocationSearch field;
    EXPECT_EQ(field.objectName(), "locationSearch");
    EXPECT_EQ(field.placeholderText(), "Search");
    EXPECT_EQ(field.accessibleName(), "Search locations");
    QStringList seen;
    QObject::connect(&field, &MacLocationSearch::searchChanged, [&](const QString& t) { seen << t; });
    QTest::keyClicks(&field, "uni");
    EXPECT_EQ(seen, (QStringList{"u", "un", "uni"}));

    // Text from outside replaces the content; an equal text leaves the cursor alone.
    field.setCursorPosition(1);
    field.sync(QStringLiteral("uni"), true);
    EXPECT_EQ(field.cursorPosition(), 1);
    field.sync(QStringLiteral("Oregon"), true);
    EXPECT_EQ(field.text(), "Oregon");
}

TEST(MacLocationSearch, DisablingWhileEditingEndsTheEditingFirst) {
    QWidget window;
    auto* field = new MacLocationSearch(&window);
    window.show();
    window.activateWindow();
    field->setFocus();
    ASSERT_TRUE(test::spinUntil([&] { return field->hasFocus(); }));
    field->sync(QString(), false);
    EXPECT_FALSE(field->hasFocus());
    EXPECT_FALSE(field->isEnabled());
    field->sync(QString(), true);
    EXPECT_TRUE(field->isEnabled());
}

TEST(SettingsToolbarItem, NamesItselfAndShowsTheUpdateBadgeOnlyWhenAsked) {
    int calls = 0;
    SettingsToolbarItem item(false, [&] { ++calls; });
    item.resize(item.sizeHint());
    EXPECT_EQ(item.objectName(), "SettingsButton");
    EXPECT_EQ(item.property("toolbarItemIdentifier").toString(), "settings");
    EXPECT_EQ(item.toolTip(), "Settings");
    EXPECT_EQ(item.accessibleName(), "Settings");

    auto countRed = [&] {
        const QImage image = item.grab().toImage();
        int red = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.red() > 200 && c.green() < 90 && c.blue() < 90) ++red;
            }
        return red;
    };
    EXPECT_EQ(countRed(), 0);
    item.setShowUpdate(true);
    EXPECT_EQ(item.accessibleName(), "Settings, 1 update available");
    EXPECT_GT(countRed(), 100);
    test::saveScreenshot(&item, "settings-button-badge");
    item.setShowUpdate(false);
    EXPECT_EQ(item.accessibleName(), "Settings");

    QTest::mouseClick(&item, Qt::LeftButton);
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kelvo
