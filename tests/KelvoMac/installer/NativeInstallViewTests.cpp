// The setup screen as a user meets it: real widgets driven by clicks, during real installations
// against the fakes; every screen the user sees is recorded by its visible texts, and the main
// ones are kept as screenshots.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "KelvoMac/installer/NativeInstallView.h"
#include "KelvoMac/shell/ShellDialog.h"
#include "tests/KelvoMac/installer/InstallerFixture.h"

using namespace kelvo;
using namespace kelvo::installertest;

namespace {

// The screens need a QApplication before the test support makes its QCoreApplication.
int argc = 1;
char name[] = "KelvoMacInstallViewTests";
char* argv[] = {name, nullptr};
// Made during static initialization and never deleted; argc and argv are globals because
// QApplication keeps references to them for its lifetime.
QApplication* application = new QApplication(argc, argv);

// Files go under KELVO_TEST_ARTIFACTS when it is set, else under an artifacts folder in the
// working directory, which is created if missing.
void screenshot(QWidget* widget, const QString& file) {
    QString dir = qEnvironmentVariable("KELVO_TEST_ARTIFACTS");
    if (dir.isEmpty()) dir = QDir::current().absoluteFilePath(QStringLiteral("artifacts"));
    QDir().mkpath(dir);
    widget->grab().save(QDir(dir).filePath(file + QStringLiteral(".png")));
}

// What the screen shows now: its visible texts (labels, then buttons) in layout order.
QStringList visibleTexts(const QWidget& view) {
    QStringList out;
    // isVisibleTo(&view) judges visibility relative to the view, not the screen. Empty labels are
    // skipped, and button texts are bracketed so they cannot be mistaken for labels. Labels come
    // before buttons, each group in findChildren order.
    for (auto* label : view.findChildren<QLabel*>())
        if (label->isVisibleTo(&view) && !label->text().isEmpty()) out << label->text();
    for (auto* button : view.findChildren<QPushButton*>())
        if (button->isVisibleTo(&view)) out << "[" + button->text() + "]";
    return out;
}

bool activityShown(const QWidget& view) {
    for (auto* bar : view.findChildren<QProgressBar*>())
        if (bar->isVisibleTo(&view)) return true;
    return false;
}

// A hidden button and a missing one both give null, so tests treat them alike.
QPushButton* button(const QWidget& view, const char* objectName) {
    auto* b = view.findChild<QPushButton*>(QString::fromLatin1(objectName));
    return b && b->isVisibleTo(&view) ? b : nullptr;
}

// The screen's `finished` action: counts its calls.
QCoro::Task<> countCall(int* calls) {
    // Tests read finishedCalls to tell whether and how often the screen reported the installation
    // done.
    ++*calls;
    co_return;
}

class NativeInstallViewTest : public InstallerFixture {
protected:
    void SetUp() override {
        InstallerFixture::SetUp();
        // show() needs the installer made by the fixture's SetUp, so it comes after it.
        show();
    }
    void TearDown() override {
        // The view holds the installer's pointer, so it is destroyed before the fixture releases
        // the installer.
        view.reset();
        InstallerFixture::TearDown();
    }
    void show() {
        view = std::make_unique<NativeInstallView>(installer.get(), [this] { return countCall(&finishedCalls); });
        view->resize(720, 640);
        // On each change the visible texts are appended unless they equal the last screen
        // recorded, so screens holds distinct consecutive screens. The connection belongs to the
        // view and ends when the view is reset.
        QObject::connect(installer.get(), &NativeInstaller::changed, view.get(), [this] {
            const auto texts = visibleTexts(*view);
            if (screens.isEmpty() || screens.back() != texts) screens << texts;
        });
        view->show();
    }
    void click(const char* objectName) {
        auto* b = button(*view, objectName);
        // A hidden or absent button fails the test with the texts the screen shows, which makes a
        // wrong screen easy to read.
        ASSERT_TRUE(b) << objectName << " is not shown; the screen shows "
                       << visibleTexts(*view).join(" | ").toStdString();
        QTest::mouseClick(b, Qt::LeftButton);
    }
    // True only if one recorded screen held all the texts at once; texts spread over different
    // screens do not count.
    bool seen(const QStringList& texts) const {
        for (const auto& screen : screens) {
            bool all = true;
            for (const auto& t : texts) all = all && screen.contains(t);
            if (all) return true;
        }
        return false;
    }
    bool idle() const { return !installer->busy(); }

    std::unique_ptr<NativeInstallView> view;
    QList<QStringList> screens;
    int finishedCalls = 0;
};

}  // namespace

TEST_F(NativeInstallViewTest, AWholeInstallationScreenByScreen) {
    openNewLink();
    // refresh updates the view for the redeemed link before its texts are read.
    view->refresh();
    EXPECT_EQ(visibleTexts(*view),
              (QStringList{"Set up your private VPN in your own AWS account.", "Don’t have an AWS account?",
                           "[Sign in with AWS]", "[Create New Account]"}));
    screenshot(view.get(), "setup-introduction");

    click("signInWithAWS");
    EXPECT_TRUE(drive([&] { return idle(); }));
    EXPECT_TRUE(seen({"Opening AWS…", "One moment."}));
    // No screen showing One moment. may contain a bracketed text, so no button is offered while
    // AWS is opening.
    for (const auto& screen : screens) {
        if (screen.contains("One moment.")) {
            EXPECT_FALSE(screen.join("").contains("[")) << screen.join(" | ").toStdString();
        }
    }
    EXPECT_EQ(visibleTexts(*view), (QStringList{"Ready to install", "AWS · 123456789012", "[Install]"}));
    screenshot(view.get(), "setup-ready-to-install");

    click("setupPrimaryAction");
    // The screen's finished action marks the end, and it must fire exactly once.
    EXPECT_TRUE(drive([&] { return finishedCalls > 0; }));
    EXPECT_EQ(finishedCalls, 1);
    EXPECT_TRUE(installer->complete());
    const QString duration = "Full setup usually takes 10–30 minutes.";
    // Each step is checked as one screen holding title, step, detail and the duration note
    // together.
    EXPECT_TRUE(seen({"Preparing your AWS account…", "Step 1 of 3", "Creating your installer.", duration}));
    EXPECT_TRUE(seen({"Starting your installation…", "Step 1 of 3", "Handing over to AWS.", duration}));
    EXPECT_TRUE(seen({"Deploying your VPN…", "Step 2 of 3", "Creating your VPN resources.", duration}));
    EXPECT_TRUE(seen({"Pairing this device…", "Step 3 of 3", "Linking this device to your VPN.", duration}));
}

TEST_F(NativeInstallViewTest, SecuringStepAndTheResumeWhenShown) {
    openNewLink();
    run(false);
    // Status polls answer CUTTING_OFF and then DEPLOYING, so the securing step is shown before
    // deployment.
    worker->setStatusReplies({Json{{"phase", "CUTTING_OFF"}}, Json{{"phase", "DEPLOYING"}}});
    runUntil(std::nullopt, [&] { return installer->progress() == NativeInstallProgress::deploying; });
    EXPECT_TRUE(seen({"Securing your setup…", "Step 2 of 3", "Checking setup access."}));

    // The application restarts with a handed-off installation: the screen carries on by itself.
    view.reset();
    // The view was reset first because it points at the old installer; restart makes a new
    // installer on the same keychain.
    restart();
    worker->setStatusReplies({worker->completeReply()});
    // Only the new installer's screens are recorded, through the new view that show() connects.
    screens.clear();
    EXPECT_EQ(installer->title(), "Installing…");
    show();
    // Nothing is clicked, so reaching finished shows the screen resumed on its own.
    EXPECT_TRUE(drive([&] { return finishedCalls > 0; }));
    EXPECT_TRUE(installer->complete());
}

TEST_F(NativeInstallViewTest, AFailureBeforeAWSOffersBothWaysOnAndClearsAtOnce) {
    openNewLink();
    signIn->setConsent(fakes::FakeAWSSignIn::Consent::Decline);
    click("signInWithAWS");
    ASSERT_TRUE(drive([&] { return idle() && installer->error(); }));
    const auto error = QString::fromStdString(*installer->error());
    EXPECT_TRUE(visibleTexts(*view).contains(error));
    EXPECT_TRUE(button(*view, "setupPrimaryAction"));
    EXPECT_EQ(button(*view, "setupPrimaryAction")->text(), "Resume setup");
    screenshot(view.get(), "setup-failed-before-aws");
    click("useDifferentSetupLink");
    // With a declined sign-in, the different-link choice asks no confirmation and clears the
    // record at once.
    EXPECT_EQ(ShellDialog::find("confirmRestart"), nullptr);
    EXPECT_FALSE(installer->record());
}

TEST_F(NativeInstallViewTest, StartingOverOnceTheStackWasStartedAsksFirst) {
    openNewLink();
    run(false);
    // The stack fails and is deleted (OnFailure "DELETE"): AWS no longer knows it by name.
    cloudFormation->setProgress({.fails = true, .reason = "Role failed"});
    run();
    ASSERT_EQ(installer->error(), "AWS couldn’t finish this step. Try again.");
    view->refresh();
    EXPECT_EQ(visibleTexts(*view), (QStringList{"Preparing your AWS account…", "AWS · 123456789012",
                                                "AWS couldn’t finish this step. Try again.", "[Resume setup]",
                                                "[Use a different setup link]"}));
    // The same dialog is answered twice: Cancel must keep the record, then the confirming choice
    // must clear it.
    for (const char* choice : {"Cancel", "Use a different setup link"}) {
        click("useDifferentSetupLink");
        QMessageBox* box = nullptr;
        // The dialog is looked up by name while the event loop runs, for up to 10 s.
        ASSERT_TRUE(drive([&] { return (box = ShellDialog::find("confirmRestart")) != nullptr; }, 10));
        EXPECT_TRUE(view->confirmRestart());
        EXPECT_EQ(box->text(), "Use a different setup link?");
        EXPECT_EQ(box->informativeText(), "This clears setup on this device. It does not delete resources in AWS.");
        if (std::string(choice) == "Cancel") screenshot(box, "setup-confirm-restart");
        QAbstractButton* pressed = nullptr;
        for (auto* b : box->buttons())
            if (b->text() == choice) pressed = b;
        ASSERT_TRUE(pressed);
        pressed->click();
        // Once a button is clicked, confirmRestart drops back; the record remains only after
        // Cancel.
        ASSERT_TRUE(drive([&] { return !view->confirmRestart(); }, 10));
        EXPECT_EQ(installer->record().has_value(), std::string(choice) == "Cancel");
    }
}

TEST_F(NativeInstallViewTest, ARecordThatNeedsAFreshSetupOffersOnlyTheWayOut) {
    openNewLink();
    run(false);
    // The claim is refused once with status 500, then the worker is gone; after these runs the
    // title asks for a fresh setup.
    worker->refuseNextClaim(500, Json{{"message", "x"}});
    run();
    worker->setGone(true);
    run();
    ASSERT_EQ(installer->title(), "Start a fresh setup");
    view->refresh();
    EXPECT_EQ(visibleTexts(*view),
              (QStringList{"Start a fresh setup", "AWS · 123456789012",
                           "The previous installer is no longer available. Choose Use a different setup link, then "
                           "open a new setup code.",
                           "[Use a different setup link]"}));
    // No progress bar is visible on this screen.
    EXPECT_FALSE(activityShown(*view));
    screenshot(view.get(), "setup-needs-restart");
}

TEST_F(NativeInstallViewTest, AnInstallationTheWorkerEndedCanBeLeft) {
    openNewLink();
    run(false);
    // The worker reports FAILED with DeploymentFailed, which the screen shows as the stack-event
    // message.
    worker->setStatusReplies({Json{{"phase", "FAILED"}, {"failureCode", "DeploymentFailed"}}});
    click("setupPrimaryAction");
    ASSERT_TRUE(drive([&] { return idle() && installer->error(); }));
    // A failed installation must not call the finished action.
    EXPECT_EQ(finishedCalls, 0);
    const QStringList texts = visibleTexts(*view);
    EXPECT_TRUE(texts.contains("AWS couldn’t create your VPN. Check the failed stack event before starting again."));
    EXPECT_TRUE(texts.contains("[Use a different setup link]"));
    screenshot(view.get(), "setup-worker-failed");
    click("useDifferentSetupLink");
    QMessageBox* box = nullptr;
    ASSERT_TRUE(drive([&] { return (box = ShellDialog::find("confirmRestart")) != nullptr; }, 10));
    // The button is found by its exact text; if none matches, nothing is pressed and the wait
    // below runs out.
    for (auto* b : box->buttons())
        if (b->text() == "Use a different setup link") b->click();
    // Confirming clears both the installer's record and the keychain copy.
    ASSERT_TRUE(drive([&] { return !installer->record(); }, 10));
    EXPECT_FALSE(stored());
}
