// The window's root: which screen the model's state chooses, submissions from the onboarding
// field and from QR images, the setup-error alert and the settings sheet.
#include <gtest/gtest.h>

#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>
#include <functional>

#include "KelvoCore/KelvoSigning.h"
#include "KelvoMac/shell/MacOnboardingView.h"
#include "KelvoMac/shell/MacPairingVerificationCard.h"
#include "KelvoMac/shell/MacRootView.h"
#include "KelvoMac/shell/SettingsToolbarItem.h"
#include "tests/KelvoMac/shell/ShellModelFixture.h"
#include "tests/KelvoMac/shell/ShellTestSupport.h"

namespace kelvo {
namespace {

using Screen = MacRootView::Screen;

struct RootFixture : test::ShellModelFixture {
    std::unique_ptr<AppModel> model;
    std::unique_ptr<QWidget> window;
    MacRootView* root = nullptr;

    void open(std::vector<std::string> arguments) {
        model = makeModel(std::move(arguments));
        window = std::make_unique<QWidget>();
        window->resize(880, 700);
        root = new MacRootView(*model, window.get());
        root->resize(880, 700);
        window->show();
        test::drainEvents();
    }
    void TearDown() override {
        window.reset();
        model.reset();
    }
    QMessageBox* setupAlert() {
        test::spinUntil([&] { return root->setupErrorAlert() != nullptr; });
        return root->setupErrorAlert();
    }
};

// Two clicks in quick succession on `button`, delivered to its window as the window system
// delivers them: both reach the button before anything the first one started has run.
void doubleClick(QWidget* button) {
    QWidget* top = button->window();
    QTest::mouseDClick(top->windowHandle(), Qt::LeftButton, {}, button->mapTo(top, button->rect().center()));
}

PendingEnrollment pendingEnrollment() {
    PairingInvitation invitation(
        "kelvo-pairing", 1, *URL::parse("https://abcdefghij.execute-api.us-west-2.amazonaws.com"),
        *URL::parse("https://klmnopqrst.execute-api.us-west-2.amazonaws.com"), std::string(32, 'a'), "111111111111",
        "us-west-2", "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa", 2'000'000'000);
    return PendingEnrollment{invitation, "proposal", Bytes(31, 1)};
}

TEST_F(RootFixture, TheModelsStateChoosesTheScreenAndTheChromeFollows) {
    open({"--uitesting"});
    const struct {
        const char* name;
        std::function<void(AppModel&)> change;
        Screen screen;
        bool chrome;
    } steps[] = {
        {"preview data", [](AppModel&) {}, Screen::dashboard, false},
        {"unpaired", [](AppModel& m) { m.setIsDemo(false); }, Screen::onboarding, true},
        {"enrollment pending", [](AppModel& m) { m.setPendingEnrollment(pendingEnrollment()); }, Screen::verification,
         true},
        {"also paired: the card stays", [](AppModel& m) { m.setIsPaired(true); }, Screen::verification, true},
        {"enrollment done", [](AppModel& m) { m.setPendingEnrollment(std::nullopt); }, Screen::dashboard, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(*model);
        test::drainEvents();
        EXPECT_EQ(root->screen(), step.screen);
        EXPECT_EQ(MacRootView::addsChrome(*model), step.chrome);
        EXPECT_EQ(root->settingsButton()->isVisibleTo(root), step.chrome);
    }
}

TEST_F(RootFixture, TheVerificationCardShowsTheCodeAndCancelDiscardsTheEnrollment) {
    open({"--uitesting"});
    model->setIsDemo(false);
    model->setPendingEnrollment(pendingEnrollment());
    test::drainEvents();
    // A key that does not load gives the code of an empty key id.
    const QString code = root->verificationCard()->codeLabel()->text();
    EXPECT_EQ(code.toStdString(),
              KelvoSigning::verificationCode(std::string(32, 'a'), "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa", ""));
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{4} [0-9A-F]{4} [0-9A-F]{4}$").match(code).hasMatch())
        << code.toStdString();
    test::saveScreenshot(window.get(), "root-verification");
    root->verificationCard()->cancelButton()->click();
    test::drainEvents();
    EXPECT_EQ(model->pendingEnrollment(), std::nullopt);
    EXPECT_EQ(root->screen(), Screen::onboarding);
}

TEST_F(RootFixture, ARejectedSubmissionKeepsTheTextAndShowsTheAlertUntilOK) {
    open({"--uitesting"});
    model->setIsDemo(false);
    test::drainEvents();
    test::saveScreenshot(window.get(), "root-onboarding");
    QLineEdit* field = root->onboarding()->field();
    QTest::keyClicks(field, "  not a link  ");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(test::spinUntil([&] { return !root->submitting(); }));
    QMessageBox* alert = setupAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "Couldn’t open setup");
    EXPECT_EQ(alert->informativeText().toStdString(), model->setupLinkError().value_or("(none)"));
    EXPECT_EQ(field->text(), "  not a link  ");
    test::saveScreenshot(window.get(), "root-setup-error");

    alert->buttons().first()->click();
    ASSERT_TRUE(test::spinUntil([&] { return root->setupErrorAlert() == nullptr; }));
    EXPECT_EQ(model->setupLinkError(), std::nullopt);

    // The next failure shows the alert again.
    model->setSetupLinkError(std::string("Stop the server before pairing."));
    ASSERT_NE(setupAlert(), nullptr);
    EXPECT_EQ(root->setupErrorAlert()->informativeText(), "Stop the server before pairing.");
}

TEST_F(RootFixture, QRImagesThatCannotBeUsedReachTheAlertAndTheFieldIsLeftAlone) {
    open({"--uitesting"});
    model->setIsDemo(false);
    test::drainEvents();
    QTemporaryDir dir;
    auto qr = [&](const QString& name, const QString& text) {
        QProcess process;
        process.start("qrencode", {"-l", "H", "-o", dir.filePath(name), text});
        process.waitForFinished(10000);
        return dir.filePath(name);
    };
    QImage two(700, 350, QImage::Format_RGB32);
    two.fill(Qt::white);
    {
        QPainter painter(&two);
        painter.drawImage(10, 10, QImage(qr("a.png", "one")).scaled(300, 300));
        painter.drawImage(360, 10, QImage(qr("b.png", "two")).scaled(300, 300));
    }
    two.save(dir.filePath("two.png"));
    root->onboarding()->field()->setText("typed");

    root->setImageChooser([&](std::function<void(QString)> done) { done(dir.filePath("two.png")); });
    root->onboarding()->importButton()->click();
    ASSERT_NE(setupAlert(), nullptr);
    EXPECT_EQ(root->setupErrorAlert()->informativeText(), "Choose an image with one QR code.");
    model->setSetupLinkError(std::nullopt);
    ASSERT_TRUE(test::spinUntil([&] { return root->setupErrorAlert() == nullptr; }));

    // One code: its text is submitted (and rejected by the model here); the field keeps "typed".
    root->importQRCodeFrom(qr("one.png", "brindlevpn://nothing"));
    ASSERT_NE(setupAlert(), nullptr);
    EXPECT_EQ(root->onboarding()->field()->text(), "typed");

    // A cancelled chooser changes nothing.
    model->setSetupLinkError(std::nullopt);
    root->setImageChooser([](std::function<void(QString)> done) { done(QString()); });
    root->onboarding()->importButton()->click();
    test::drainEvents();
    EXPECT_FALSE(root->submitting());
}

TEST_F(RootFixture, TheSettingsButtonOpensTheSheetAndClosingItEndsIt) {
    open({"--uitesting"});
    model->setIsDemo(false);
    test::drainEvents();
    QTest::mouseClick(root->settingsButton(), Qt::LeftButton);
    EXPECT_TRUE(model->showSettings());
    ASSERT_TRUE(test::spinUntil([&] { return root->settingsSheet() != nullptr; }));
    EXPECT_EQ(root->settingsSheet()->size(), QSize(540, 640));
    root->settingsSheet()->reject();
    ASSERT_TRUE(test::spinUntil([&] { return !model->showSettings(); }));
    EXPECT_EQ(root->settingsSheet(), nullptr);
}

// A double click on the button that closes the settings sheet or the setup alert closes it once;
// both open again afterwards.
TEST_F(RootFixture, ADoubleClickClosesTheSheetAndTheAlertOnce) {
    open({"--uitesting"});
    model->setIsDemo(false);
    test::drainEvents();
    const struct {
        const char* name;
        const char* button;
    } rows[] = {
        {"Done", "settingsDoneButton"},
        {"Done, again", "settingsDoneButton"},
        {"Recover with AWS", "recoverWithAWSButton"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QTest::mouseClick(root->settingsButton(), Qt::LeftButton);
        ASSERT_TRUE(test::spinUntil([&] { return root->settingsSheet() && root->settingsSheet()->isVisible(); }));
        QPointer<QDialog> sheet = root->settingsSheet();
        auto* button = sheet->findChild<QPushButton*>(row.button);
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isVisible());
        doubleClick(button);
        ASSERT_TRUE(test::spinUntil([&] { return sheet.isNull(); }));
        EXPECT_EQ(root->settingsSheet(), nullptr);
        EXPECT_FALSE(model->showSettings());
        // The preview's recovery ends at its sign-in.
        ASSERT_TRUE(test::spinUntil([&] { return !model->recovery()->busy(); }));
        model->setSetupLinkError(std::nullopt);
        test::drainEvents();
    }

    for (const char* error : {"Choose an image with one QR code.", "Stop the server before pairing."}) {
        SCOPED_TRACE(error);
        model->setSetupLinkError(std::string(error));
        QPointer<QMessageBox> alert = setupAlert();
        ASSERT_FALSE(alert.isNull());
        EXPECT_EQ(alert->informativeText(), error);
        doubleClick(alert->buttons().first());
        ASSERT_TRUE(test::spinUntil([&] { return alert.isNull(); }));
        EXPECT_EQ(root->setupErrorAlert(), nullptr);
        EXPECT_EQ(model->setupLinkError(), std::nullopt);
    }
}

// The screens and the settings sheet follow changes that come in quick succession, and changes
// made once the window has settled: each ends on the screen of the model's last state.
TEST_F(RootFixture, ScreensAndTheSheetFollowQuickChangesAndChangesAfterTheySettled) {
    open({"--uitesting"});
    model->setIsDemo(false);
    test::drainEvents();
    const struct {
        const char* name;
        std::function<void(bool)> show;
        std::function<bool()> shown;
    } rows[] = {
        {"the settings sheet", [&](bool on) { model->setShowSettings(on); },
         [&] { return root->settingsSheet() && root->settingsSheet()->isVisible(); }},
        {"the verification card",
         [&](bool on) { model->setPendingEnrollment(on ? std::optional(pendingEnrollment()) : std::nullopt); },
         [&] { return root->screen() == Screen::verification && root->currentWidget()->isVisible(); }},
        {"the recovery screen", [&](bool on) { model->recovery()->setActive(on); },
         [&] { return root->screen() == Screen::recovery && root->currentWidget()->isVisible(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Twice in quick succession: shown, gone, shown, gone.
        row.show(true);
        row.show(false);
        row.show(true);
        row.show(false);
        ASSERT_TRUE(test::spinUntil([&] { return !row.shown() && root->screen() == Screen::onboarding; }));
        // Once settled: shown, and gone again.
        row.show(true);
        ASSERT_TRUE(test::spinUntil([&] { return row.shown(); }));
        row.show(false);
        ASSERT_TRUE(test::spinUntil([&] { return !row.shown() && root->screen() == Screen::onboarding; }));
        EXPECT_TRUE(root->onboarding()->isVisible());
    }
}

}  // namespace
}  // namespace kelvo
