// The add-device sheet: the code it draws decodes (with zbarimg, an independent reader) to the
// invitation's nine keys and passes the invitation check; every window or deployment that cannot
// give a valid invitation shows the one failure text; Escape closes the sheet like "Done".
#include <gtest/gtest.h>

#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "KelvoCore/PairingInvitation.h"
#include "KelvoMac/settings/MacPairingCode.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "tests/KelvoMac/settings/SettingsFixture.h"

namespace kelvo::settingstest {

// What zbarimg reads from `image`, or the empty string.
std::string decodeWithZbar(const QImage& image) {
    // The PNG lives in a temporary folder that is removed when dir leaves scope, after zbarimg has
    // finished reading it; a failed save returns the empty string before any process starts.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("code.png"));
    if (!image.save(path)) return {};
    QProcess zbar;
    // --raw makes zbarimg print only the decoded payload, without a symbology prefix, and -q
    // silences its status lines, so standard output holds just the code's text; trimmed drops the
    // trailing newline so the result compares exactly with codeText.
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), path});
    // If zbarimg cannot start or runs past 20 seconds, waitForFinished returns false and the
    // caller gets the empty string, the same as for an image with no readable code.
    if (!zbar.waitForFinished(20000)) return {};
    return zbar.readAllStandardOutput().trimmed().toStdString();
}

namespace {

const std::string kCodeWindowId = "0b6f5f0e-3c1d-4e5f-9a7b-1c2d3e4f5a6b";

class PairingCodeTest : public ::testing::Test {
protected:
    // The expiry is the scheduler clock's now plus expiresIn seconds: window(600) expires ten
    // minutes after now, and window(-1) expired one second ago; the state defaults to "open".
    PairingWindowStatus window(double expiresIn, std::string state = "open") const {
        return PairingWindowStatus{std::move(state),
                                   "device",
                                   kCodeWindowId,
                                   *URL::parse("https://kf7pairing.execute-api.us-west-2.amazonaws.com"),
                                   scheduler.clock().now() + expiresIn,
                                   std::vector<PhoneProposal>{}};
    }
    // The sheet is built on the test scheduler's clock and shown, and the spin waits until it has
    // either an image or an error, so every test inspects a sheet that has already decided; a
    // sheet that never decides fails the EXPECT here.
    std::unique_ptr<MacPairingCode> show(PairingWindowStatus w, std::optional<DeploymentConfiguration> expected) {
        auto sheet = std::make_unique<MacPairingCode>(std::move(w), std::move(expected), scheduler.clock());
        sheet->show();
        EXPECT_TRUE(spinUntil([&] { return sheet->image() || sheet->error(); }));
        return sheet;
    }

    VirtualSleepScheduler scheduler;
};

TEST_F(PairingCodeTest, TheCodeReadsBackAsTheWindowsInvitation) {
    // A 30-minute window with the test deployment is the accepted case; the next test rejects a
    // 40-minute window, so the accepted lifetime covers 30 minutes but not 40.
    auto sheet = show(window(30 * 60), testDeployment());
    ASSERT_TRUE(sheet->image()) << sheet->error().value_or(QString()).toStdString();
    EXPECT_FALSE(sheet->error());
    EXPECT_TRUE(sheet->codeView()->isVisible());
    EXPECT_EQ(sheet->size(), MacPairingCode::kSize);
    screenshot(sheet.get(), QStringLiteral("pairing-code"));

    // The image is read by an outside decoder rather than the sheet's own code, so a drawing fault
    // cannot hide behind matching encoder and decoder.
    const std::string text = decodeWithZbar(*sheet->image());
    ASSERT_FALSE(text.empty()) << "zbarimg could not read the code";
    EXPECT_EQ(text, sheet->codeText().toStdString());
    // No space, newline or tab may appear: the JSON must be serialized without whitespace.
    EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos);  // compact
    const auto object = nlohmann::json::parse(text);
    std::set<std::string> keys;
    for (const auto& item : object.items()) keys.insert(item.key());
    // Set equality demands exactly these nine keys: a missing key or an extra one both fail.
    EXPECT_EQ(keys, (std::set<std::string>{"type", "protocolVersion", "apiURL", "pairingURL", "installationId",
                                           "accountId", "region", "windowId", "expiresAt"}));
    EXPECT_TRUE(object["protocolVersion"].is_number());
    EXPECT_TRUE(object["expiresAt"].is_number());
    EXPECT_EQ(object["pairingURL"], "https://kf7pairing.execute-api.us-west-2.amazonaws.com");
    // Parsing with the scheduler's now checks the expiry against the same clock the window was
    // built on.
    const auto invitation = PairingInvitation::parse(text, scheduler.clock().now());
    EXPECT_EQ(invitation.windowId, kCodeWindowId);
    EXPECT_EQ(invitation.accountId, "123456789012");

    // What the sheet shows on screen reads too.
    const std::string shown = decodeWithZbar(sheet->codeView()->grab().toImage());
    EXPECT_EQ(shown, text);
}

TEST_F(PairingCodeTest, WindowsAndDeploymentsWithoutAValidInvitationShowTheFailure) {
    struct Case {
        const char* name;
        PairingWindowStatus window;
        std::optional<DeploymentConfiguration> expected;
    };
    // noPage and noExpiry are copies of a valid 10-minute window with one optional field cleared,
    // so each differs from a valid window in that field alone.
    auto noPage = window(600);
    noPage.pageURL.reset();
    auto noExpiry = window(600);
    noExpiry.expiresAt.reset();
    // Each case breaks one condition: too long a lifetime, already expired, a window still
    // opening, no page URL, no expiry, or a deployment lacking the installation id, the account
    // id, or itself; all must lead to the same failure text.
    const Case cases[] = {
        {"expires in 40 minutes", window(40 * 60), testDeployment()},
        {"already expired", window(-1), testDeployment()},
        {"opening", window(600, "opening"), testDeployment()},
        {"no page", noPage, testDeployment()},
        {"no expiry", noExpiry, testDeployment()},
        {"no installation id", window(600), testDeployment("123456789012", std::nullopt)},
        {"no account id", window(600), testDeployment(std::nullopt)},
        {"no deployment", window(600), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sheet = show(c.window, c.expected);
        EXPECT_FALSE(sheet->image());
        ASSERT_TRUE(sheet->error());
        // The text uses a typographic apostrophe, so a straight quote would not match.
        EXPECT_EQ(*sheet->error(), "Couldn’t load code. Try again.");
        EXPECT_TRUE(sheet->errorLabel()->isVisible());
        EXPECT_EQ(sheet->errorLabel()->text(), "Couldn’t load code. Try again.");
    }
}

TEST_F(PairingCodeTest, EscapeClosesTheSheetLikeDone) {
    // Each pass builds a fresh sheet and spy, so the Escape pass and the Done pass cannot carry a
    // count over to each other.
    for (const bool escape : {true, false}) {
        auto sheet = show(window(600), testDeployment());
        // finished is counted once per close; a count of exactly 1 shows each path closes the
        // sheet once, neither skipping nor doubling the signal.
        QSignalSpy finished(sheet.get(), &QDialog::finished);
        EXPECT_EQ(sheet->doneButton()->objectName(), "pairingCodeDoneButton");
        if (escape) {
            QTest::keyClick(sheet.get(), Qt::Key_Escape);
        } else {
            QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
        }
        settle();
        EXPECT_EQ(finished.count(), 1);
        EXPECT_FALSE(sheet->isVisible());
    }
}

}  // namespace
}  // namespace kelvo::settingstest
