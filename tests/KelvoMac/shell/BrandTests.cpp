// Brand marks, palette, version text and branded QR codes. The codes are read back with an
// independent decoder (zbarimg).
#include <gtest/gtest.h>

#include <QPainter>
#include <QPalette>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>

#include "KelvoMac/shell/AppVersionText.h"
#include "KelvoMac/shell/BrandPalette.h"
#include "KelvoMac/shell/BrandWordmark.h"
#include "KelvoMac/shell/BrandedQRImage.h"
#include "Platform/core/Bundle.h"
#include "Platform/core/Errors.h"

namespace kelvo {
namespace {

// One expected light and dark pair; the colour is held by reference to the palette's own object,
// so the checks see the shared instance and not a copy.
struct PaletteRow {
    const char* name;
    const BrandColor& color;
    QRgb light;
    QRgb dark;
};

TEST(BrandPaletteTests, EachColourHasItsLightAndDarkValue) {
    const PaletteRow rows[] = {
        {"accent", BrandPalette::accent(), 0x0075A9, 0x4FC3F7},
        {"ink", BrandPalette::ink(), 0x111111, 0xF5F5F5},
        {"secondaryInk", BrandPalette::secondaryInk(), 0x595959, 0xA5A5A5},
        {"caution", BrandPalette::caution(), 0x93500C, 0xFFC179},
        {"canvas", BrandPalette::canvas(), 0xFFFFFF, 0x000000},
        {"canvasGlow", BrandPalette::canvasGlow(), 0xFFFFFF, 0x000000},
        {"actionTint", BrandPalette::actionTint(), 0x4FC3F7, 0x4FC3F7},
        {"actionLabel", BrandPalette::actionLabel(), 0x000000, 0x000000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.color.resolved(Appearance::light), QColor::fromRgb(row.light));
        EXPECT_EQ(row.color.resolved(Appearance::dark), QColor::fromRgb(row.dark));
        // A resolved light colour is fully opaque as well as matching its RGB value.
        EXPECT_EQ(row.color.resolved(Appearance::light).alpha(), 255);
    }
    // canvas and canvasGlow resolve to the same values but are distinct objects.
    EXPECT_NE(&BrandPalette::canvas(), &BrandPalette::canvasGlow());
}

// resolved(widget) picks the value from the widget's own palette, white window for light and dark
// grey for dark, so one object kept by pointer follows a palette change without being fetched
// again.
TEST(BrandPaletteTests, ColourFollowsTheWidgetsAppearanceWithoutBeingRemade) {
    QWidget widget;
    QPalette light;
    light.setColor(QPalette::Window, Qt::white);
    light.setColor(QPalette::WindowText, Qt::black);
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::WindowText, Qt::white);

    const BrandColor* accent = &BrandPalette::accent();
    widget.setPalette(light);
    EXPECT_EQ(accent->resolved(widget), QColor::fromRgb(0x0075A9));
    widget.setPalette(dark);
    EXPECT_EQ(BrandPalette::accent().resolved(widget), QColor::fromRgb(0x4FC3F7));
    EXPECT_EQ(accent, &BrandPalette::accent());
}

// Empty parts are dropped and the result is padded to three parts: "1..2" gives 1.2.0 and ".4."
// gives 4.0.0. More than three parts are kept as they are, and an empty build shows as 0.
TEST(AppVersionTextTests, PadsTheShortVersionAndAddsTheBuild) {
    const struct {
        const char* shortVersion;
        const char* build;
        const char* expected;
    } rows[] = {
        {"2.1", "57", "2.1.0 (57)"}, {"", "57", "0.0.0 (57)"},   {"1.2.3.4", "9", "1.2.3.4 (9)"},
        {"3", "12", "3.0.0 (12)"},   {"1..2", "5", "1.2.0 (5)"}, {"1.0.0", "", "1.0.0 (0)"},
        {".4.", "7", "4.0.0 (7)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shortVersion);
        EXPECT_EQ(appVersionText(Bundle("org.example", row.shortVersion, row.build, {})), row.expected);
    }
}

// The cut switches at 240: 239.5 gets the header cut, 240 the setup cut, and setWidth chooses
// again. The frame keeps the artwork's proportion, so 240 wide is 80.888... high, rounded up to
// 81.
TEST(BrandWordmarkTests, ChoosesTheCutAndFrameByWidth) {
    BrandWordmark setup(240);
    EXPECT_EQ(setup.imageName(), "BrandWordmarkSetup");
    EXPECT_EQ(setup.imageFrame(), QSizeF(240, 81));  // ceil(80.888...)
    EXPECT_EQ(setup.sizeHint(), QSize(256, 81));     // 8 points of padding on each side
    EXPECT_EQ(setup.accessibleName(), "Brindle VPN");

    BrandWordmark header(239.5);
    EXPECT_EQ(header.imageName(), "BrandWordmarkHeader");
    header.setWidth(240);
    EXPECT_EQ(header.imageName(), "BrandWordmarkSetup");
}

// The whole name fits inside the artwork's frame at both cuts: the text ends with a clear margin
// before the frame's right edge instead of running into it (a clipped "Brindle VP").
TEST(BrandWordmarkTests, TheWholeNameFitsInsideTheFrame) {
    // The rightmost column holding a pixel with alpha above 16 is where the text ends. The frame
    // sits centred in the widget, so its right edge is (image width + width) / 2: for 240 wide in
    // a 256-pixel widget that is 248, and the text must end past 200 and before 245.6.
    for (const double width : {240.0, 120.0}) {
        SCOPED_TRACE(width);
        BrandWordmark mark(width);
        QImage image(mark.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        mark.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        int rightmost = -1;
        for (int x = 0; x < image.width(); ++x) {
            for (int y = 0; y < image.height(); ++y) {
                if (qAlpha(image.pixel(x, y)) > 16) rightmost = x;
            }
        }
        const double frameRight = (image.width() + width) / 2;
        EXPECT_GT(rightmost, frameRight - width * 0.2) << "the text is drawn";
        EXPECT_LT(rightmost, frameRight - width * 0.01) << "and ends before the frame's edge";
    }
}

// Writes each image to a PNG of its own in a temporary directory and reads it back with zbarimg.
class BrandedQRImageTests : public ::testing::Test {
protected:
    // What zbarimg reads from `image`, or the empty string.
    QByteArray decode(const QImage& image) {
        // The counter gives every decode a new file name, so no call reads an earlier image.
        const QString path = dir_.filePath(QStringLiteral("code-%1.png").arg(++files_));
        EXPECT_TRUE(image.save(path));
        QProcess zbar;
        zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), path});
        // Waits up to 60 seconds; the raw output ends in a newline, which is cut so it compares
        // equal to the payload.
        EXPECT_TRUE(zbar.waitForFinished(60000));
        QByteArray out = zbar.readAllStandardOutput();
        if (out.endsWith('\n')) out.chop(1);
        return out;
    }

    QTemporaryDir dir_;
    int files_ = 0;
};

// The payloads run from 2 bytes up to 1273, the longest accepted; one byte more is rejected in the
// last test.
TEST_F(BrandedQRImageTests, DecodesAtEverySizeOnBothCanvases) {
    const QByteArray invitation =
        R"({"type":"kelvo-pairing","version":1,"apiUrl":"https://abc123defg.execute-api.us-west-2.amazonaws.com/prod/",)"
        R"("pairingUrl":"https://pq12rs34tu.execute-api.us-west-2.amazonaws.com/","installationId":"inst-0f3c9a7e2b",)"
        R"("accountId":"123456789012","region":"us-west-2","pairingWindowId":"3f1c2a9e-5b7d-4e0a-9c1f-7a2b3c4d5e6f",)"
        R"("expiresAt":1765000000.5})";
    const QByteArray payloads[] = {"hi", "brindlevpn", invitation, QByteArray(700, 'a'), QByteArray(1273, 'z')};
    for (const QByteArray& payload : payloads) {
        SCOPED_TRACE(payload.size());
        const QImage code = brandedQRImage(payload);
        ASSERT_FALSE(code.isNull());
        // A 32-pixel margin on each side plus 8-pixel modules: 25 modules give 25 × 8 + 64 = 264.
        EXPECT_EQ((code.width() - 64) % 8, 0);
        for (Appearance appearance : {Appearance::light, Appearance::dark}) {
            // The code as a screen shows it: on the window's canvas with room around it.
            QImage shown(code.width() + 80, code.height() + 80, QImage::Format_RGB32);
            shown.fill(BrandPalette::canvas().resolved(appearance));
            QPainter(&shown).drawImage(40, 40, code);
            EXPECT_EQ(decode(shown), payload);
        }
    }
}

TEST_F(BrandedQRImageTests, DrawsNavyModulesOfEightPixelsInsideAWhiteMargin) {
    const QImage code = brandedQRImage("0123456789");  // a 25-module code
    ASSERT_EQ(code.size(), QSize(264, 264));
    const QRgb navy = qRgb(11, 45, 75);
    // The first and last 32 columns of row 100 are the white margin.
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(code.pixel(i, 100), qRgb(255, 255, 255));
        EXPECT_EQ(code.pixel(263 - i, 100), qRgb(255, 255, 255));
    }
    // The finder pattern's top-left module is one navy 8x8 square starting at (32, 32); its ring
    // is navy for seven modules and its inner ring white.
    for (int y = 32; y < 40; ++y)
        for (int x = 32; x < 40; ++x) EXPECT_EQ(code.pixel(x, y), navy);
    // Pixel 32 + 6 × 8 + 7 = 87 is the last of the ring's seventh module, 88 the first white one
    // past it, and (40, 40) lies in the white inner ring.
    EXPECT_EQ(code.pixel(32 + 6 * 8 + 7, 32), navy);
    EXPECT_EQ(code.pixel(32 + 7 * 8, 32), qRgb(255, 255, 255));
    EXPECT_EQ(code.pixel(32 + 8, 32 + 8), qRgb(255, 255, 255));
    // The centre square is white around the mark: 0.19 of the side.
    EXPECT_EQ(code.pixel(qRound(264 * 0.41), 132), qRgb(255, 255, 255));
    EXPECT_EQ(decode(code), "0123456789");
}

// The centre pixel (132, 132) takes the given image's red, and the code still decodes.
TEST_F(BrandedQRImageTests, UsesTheGivenCentreImage) {
    QImage centre(40, 40, QImage::Format_RGB32);
    centre.fill(Qt::red);
    const QImage code = brandedQRImage("0123456789", centre);
    ASSERT_FALSE(code.isNull());
    EXPECT_EQ(code.pixel(132, 132), qRgb(255, 0, 0));
    EXPECT_EQ(decode(code), "0123456789");
}

// A mark provider that returns nothing, or an empty payload, yields a null image instead of a
// code.
TEST_F(BrandedQRImageTests, NoImageWithoutAMarkOrWithoutBytes) {
    const auto noMark = [](int) { return std::optional<QImage>(); };
    EXPECT_TRUE(brandedQRImage("0123456789", std::nullopt, noMark).isNull());
    EXPECT_TRUE(brandedQRImage(QByteArray()).isNull());
}

// 1274 bytes, one more than the longest payload that decodes above, throws a KelvoError carrying
// this message.
TEST_F(BrandedQRImageTests, APayloadTooLongForAnyCodeIsAClearError) {
    try {
        brandedQRImage(QByteArray(1274, 'z'));
        FAIL() << "no error";
    } catch (const KelvoError& error) {
        EXPECT_EQ(error.message(), "This code is too long to show as a QR code.");
    }
}

}  // namespace
}  // namespace kelvo
