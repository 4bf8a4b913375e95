// The recovery screen as a user meets it: real widgets over a real AWSRecovery whose state the
// tests set, clicks and keys through QTest, exact texts in layout order, and the main states kept
// as screenshots in light and dark. The operations the buttons start run for real; their sign-in
// has expired, so each ends at once with its own sentence and never reaches the network.
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/recovery/AWSRecovery.h"
#include "KelvoMac/recovery/AWSRecoveryView.h"
#include "KelvoMac/shell/ShellDialog.h"
#include "Platform/app/MemoryKeychain.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "tests/KelvoMac/shell/ShellTestSupport.h"

namespace kelvo {
namespace {

using test::spinUntil;

// Account id set on every record and target here; whenever a record exists, the screen lists it as
// its own line right after the heading.
constexpr const char* kAccount = "123456789012";

// Builds a target in kAccount that differs only by name and version. In the cases below, version
// "2" is offered as recoverable, while "1" or no version at all is offered as an update (compare
// one-recoverable with one-outdated).
RecoveryTarget target(const std::string& name, std::optional<std::string> version) {
    return RecoveryTarget{name,
                          kAccount,
                          std::string(32, 'a'),
                          *URL::parse("https://abc.execute-api.us-west-2.amazonaws.com"),
                          "",
                          "",
                          "",
                          "",
                          "",
                          "arn:aws:lambda:us-west-2:123456789012:function:Owner",
                          *URL::parse("https://pair.execute-api.us-west-2.amazonaws.com"),
                          std::move(version)};
}

// What the screen shows, in layout order: label texts, buttons as "[title]" (the primary look as
// "[[title]]"), a spinner as "(spinner)". The toolbar's icon-only Back button is not listed.
void collect(const QLayout* layout, const QWidget& view, QStringList& out);

// Appends one widget's entry to out, or nothing when the widget is hidden within the view or is a
// label with empty text. Labels, push buttons and progress bars are leaves; any other widget is
// only descended into when it has a layout, which keeps grouped widgets in their layout order. A
// QToolButton is none of the three, so it adds nothing unless it carries a layout.
void collectWidget(QWidget* widget, const QWidget& view, QStringList& out) {
    if (!widget->isVisibleTo(&view)) return;
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        if (!label->text().isEmpty()) out << label->text();
    } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
        // A missing property converts to 0, so only buttons explicitly marked 1 are listed as
        // primary.
        const bool primary = button->property("kelvoActionKind").toInt() == 1;
        out << (primary ? "[[" + button->text() + "]]" : "[" + button->text() + "]");
    } else if (qobject_cast<QProgressBar*>(widget)) {
        out << "(spinner)";
    } else if (widget->layout()) {
        collect(widget->layout(), view, out);
    }
}

// Walks a layout's items in index order and recurses into nested layouts, so the list follows
// layout order. For a scroll area only its descendant named setupColumn is walked; a scroll area
// without one contributes nothing.
void collect(const QLayout* layout, const QWidget& view, QStringList& out) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* widget = item->widget()) {
            // A scroll area's content is not in its layout.
            if (qobject_cast<QAbstractScrollArea*>(widget)) {
                if (auto* column = widget->findChild<QWidget*>(QStringLiteral("setupColumn")))
                    collect(column->layout(), view, out);
            } else {
                collectWidget(widget, view, out);
            }
        } else if (QLayout* inner = item->layout()) {
            collect(inner, view, out);
        }
    }
}

// Tests compare this with EXPECT_EQ against whole lists, so any extra, missing or reordered entry
// fails.
QStringList shown(const QWidget& view) {
    QStringList out;
    collect(view.layout(), view, out);
    return out;
}

// Completion callback given to the view; it counts each call in finishedCalls and finishes at
// once, so tests can check how often the view handed off a completed recovery.
QCoro::Task<> countCall(int* calls) {
    ++*calls;
    co_return;
}

class AWSRecoveryViewTest : public ::testing::Test {
public:
    // Each test gets a fresh AWSRecovery whose environment carries only the virtual scheduler and
    // the in-memory keychain, and it is active from the start, so closing the screen shows as
    // active() turning false.
    void SetUp() override {
        AWSRecoveryEnvironment environment;
        environment.scheduler = &scheduler;
        environment.keychain = keychain;
        recovery = std::make_unique<AWSRecovery>(environment);
        recovery->setActive(true);
    }
    void TearDown() override {
        // The view was given the raw recovery pointer in show(), so it is destroyed first; the
        // palette is reset in case a test ended between the light and dark screenshots.
        view.reset();
        recovery.reset();
        test::useDarkPalette(false);
    }
    void show() {
        // The view is rebuilt on each call, and its fixed size keeps every screenshot the same
        // dimensions.
        view = std::make_unique<AWSRecoveryView>(recovery.get(), [this] { return countCall(&finishedCalls); });
        view->resize(720, 640);
        // Every screen the user sees while a step runs, as it was drawn.
        for (auto signal : {&AWSRecovery::busyChanged, &AWSRecovery::titleChanged}) {
            // The view is the connection's context, so recording stops with it; nothing is
            // recorded while busy() is false, so the list holds only screens of running steps.
            QObject::connect(recovery.get(), signal, view.get(), [this] {
                if (recovery->busy()) screens << shown(*view);
            });
        }
        view->show();
        test::drainEvents();
    }
    // A stored recovery in this account whose sign-in has expired.
    RecoveryRecord signedIn() const {
        auto record = RecoveryRecord::make();
        // Expiry is just before the virtual clock's now; the record has an account but no target,
        // so by itself it does not offer Resume.
        record.grant = NativeGrant{"client", "access", "refresh", scheduler.clock().now() - 1};
        record.account = kAccount;
        return record;
    }
    void store(RecoveryRecord record) {
        // Written to the keychain before the recovery sees it, so Forget has a stored item to
        // remove and the keychain and the recovery agree.
        KeychainStore::save(toBytes(record.encode()), AWSRecovery::recordAccount, false, keychain);
        recovery->setRecord(std::move(record));
    }
    QPushButton* button(const QString& text) const {
        // Only buttons visible within the view count, so hidden buttons with the same title are
        // skipped; returns nullptr when none matches.
        for (auto* b : view->findChildren<QPushButton*>())
            if (b->text() == text && b->isVisibleTo(view.get())) return b;
        return nullptr;
    }
    void click(const QString& text) {
        QPushButton* b = button(text);
        // ASSERT_TRUE returns from this helper only, so the calling test goes on; the message
        // lists what is on screen.
        ASSERT_TRUE(b) << text.toStdString() << " is not shown; the screen shows "
                       << shown(*view).join(" | ").toStdString();
        QTest::mouseClick(b, Qt::LeftButton);
    }
    QToolButton* back() const { return view->findChild<QToolButton*>(QStringLiteral("backRecoveryButton")); }
    bool idleWithError() const { return !recovery->busy() && recovery->error().has_value(); }
    void screenshots(const QString& name) {
        // Draining before each grab lets the palette change repaint; the palette is light again
        // when this returns.
        test::drainEvents();
        test::saveScreenshot(view.get(), name + QStringLiteral("-light"));
        test::useDarkPalette(true);
        test::drainEvents();
        test::saveScreenshot(view.get(), name + QStringLiteral("-dark"));
        test::useDarkPalette(false);
        test::drainEvents();
    }

    VirtualSleepScheduler scheduler;
    // Shared by the recovery and store(), so tests can read or fail the same items that the
    // screen's operations use.
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
    std::unique_ptr<AWSRecovery> recovery;
    std::unique_ptr<AWSRecoveryView> view;
    int finishedCalls = 0;
    QList<QStringList> screens;
};

// Each case builds a fresh fixture and view and sets the recovery's state after the view is shown,
// so the view must follow changes while on screen, not only its initial state.
TEST_F(AWSRecoveryViewTest, EachStateShowsItsTextsAndActions) {
    const QString forget = "[Forget sign-in]";
    const QString why = "An update is needed to restore access without removing your other devices.";
    const QString brief = "Your VPN may be unavailable briefly while it updates.";
    struct Case {
        const char* name;
        std::function<void(AWSRecoveryViewTest&)> set;
        QStringList texts;
    };
    const std::vector<Case> cases = {
        {"nothing-found", [](AWSRecoveryViewTest&) {}, {"Recover your VPN", "[Try again]"}},
        {"resumable-discovery",
         [](AWSRecoveryViewTest& t) {
             // Forget sign-in appears in every case that has a record and is not busy, and in no
             // other; nothing-found has no record, and busy hides it.
             t.recovery->setRecord(t.signedIn());
             t.recovery->setError("No VPN installation was found in this AWS account.");
         },
         {"Recover your VPN", kAccount, "[Try again]", "No VPN installation was found in this AWS account.", forget}},
        {"account-only",
         [](AWSRecoveryViewTest& t) {
             // A record with an account but no grant still shows the account line and Forget.
             auto record = RecoveryRecord::make();
             record.account = kAccount;
             t.recovery->setRecord(record);
         },
         {"Recover your VPN", kAccount, "[Try again]", forget}},
        {"one-recoverable",
         [](AWSRecoveryViewTest& t) {
             t.recovery->setRecord(t.signedIn());
             t.recovery->setTargets({target("BrindleVPN", "2")});
         },
         {"Recover your VPN", kAccount, "[[Restore access]]", forget}},
        {"recoverable-and-outdated",
         [](AWSRecoveryViewTest& t) {
             t.recovery->setRecord(t.signedIn());
             // Here the heading follows setTitle; the outdated cases show Update your VPN without
             // any setTitle.
             t.recovery->setTitle("Choose your VPN");
             // With a recoverable target present, that target is the primary button under its
             // name, and the outdated one becomes an ordinary button followed by its note.
             t.recovery->setTargets({target("BrindleVPN-a", "2"), target("BrindleVPN-b", std::nullopt)});
         },
         {"Choose your VPN", kAccount, "[[BrindleVPN-a]]", "[Update and restore BrindleVPN-b]",
          "Update required to restore access.", forget}},
        {"one-outdated",
         [](AWSRecoveryViewTest& t) {
             t.recovery->setRecord(t.signedIn());
             t.recovery->setTargets({target("BrindleVPN", "1")});
         },
         {"Update your VPN", kAccount, why, brief, "[[Update and restore access]]", forget}},
        {"several-outdated",
         [](AWSRecoveryViewTest& t) {
             t.recovery->setRecord(t.signedIn());
             // With only outdated targets, each gets a named primary button, and a missing version
             // counts like version 1.
             t.recovery->setTargets({target("BrindleVPN-a", "1"), target("BrindleVPN-b", std::nullopt)});
         },
         {"Update your VPN", kAccount, why, brief, "[[Update and restore BrindleVPN-a]]",
          "[[Update and restore BrindleVPN-b]]", forget}},
        {"chosen-outdated-of-three",
         [](AWSRecoveryViewTest& t) {
             auto record = t.signedIn();
             // The record's chosen target narrows the screen to that target, even though
             // BrindleVPN-a and BrindleVPN-c are recoverable.
             record.target = target("BrindleVPN-b", "1");
             t.recovery->setRecord(record);
             t.recovery->setTargets(
                 {target("BrindleVPN-a", "2"), target("BrindleVPN-b", "1"), target("BrindleVPN-c", "2")});
         },
         {"Update your VPN", kAccount, why, brief, "[[Update and restore BrindleVPN-b]]", forget}},
        {"chosen-alone-outdated",
         [](AWSRecoveryViewTest& t) {
             auto record = t.signedIn();
             // No targets were listed; the record's outdated target alone is enough for the update
             // screen.
             record.target = target("BrindleVPN", std::nullopt);
             t.recovery->setRecord(record);
         },
         {"Update your VPN", kAccount, why, brief, "[[Update and restore access]]", forget}},
        {"chosen-failed",
         [](AWSRecoveryViewTest& t) {
             auto record = t.signedIn();
             record.target = target("BrindleVPN", "2");
             t.recovery->setRecord(record);
             t.recovery->setTitle("Recovering…");
             // A chosen recoverable target with an error offers Resume as the primary action,
             // under the title set here.
             t.recovery->setError("The recovery window closed. Tap Resume.");
         },
         {"Recovering…", kAccount, "[[Resume]]", "The recovery window closed. Tap Resume.", forget}},
        {"busy",
         [](AWSRecoveryViewTest& t) {
             t.recovery->setRecord(t.signedIn());
             t.recovery->setTargets({target("BrindleVPN", "1")});
             t.recovery->setTitle("Updating your VPN…");
             // While busy, only the heading, the account and the spinner remain: no buttons, and
             // Forget is gone.
             t.recovery->setBusy(true);
         },
         {"Updating your VPN…", kAccount, "(spinner)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets by hand so each case starts from a new recovery; the fixture made by gtest is
        // replaced on the first pass, and gtest's own TearDown cleans up after the last case.
        TearDown();
        SetUp();
        show();
        c.set(*this);
        EXPECT_EQ(shown(*view), c.texts);
        // Back stays visible in every case but is enabled exactly when no step runs.
        EXPECT_EQ(back()->isEnabled(), !recovery->busy());
        EXPECT_TRUE(back()->isVisibleTo(view.get()));
        EXPECT_EQ(back()->toolTip(), "Back");
        screenshots(QStringLiteral("recovery-") + c.name);
    }
}

// Each operation ends with its own sentence: discovery asks to sign out and try again, the restore
// asks to sign out and retry recovery, and the update asks to sign in again. The checks tell the
// operations apart by that sentence.
TEST_F(AWSRecoveryViewTest, EachButtonStartsItsOperation) {
    // Try again: discovery, which signs in again only without a stored sign-in.
    store(signedIn());
    // The error puts the screen in its retry state, where Try again is shown.
    recovery->setError("No VPN installation was found in this AWS account.");
    show();
    click("Try again");
    // The busy screen is checked in screens, as recorded while the step ran.
    EXPECT_TRUE(screens.contains(QStringList{"Finding your VPN…", kAccount, "(spinner)"}));
    ASSERT_TRUE(spinUntil([&] { return !recovery->busy(); }));
    EXPECT_EQ(recovery->error(), "AWS sign-in expired. Sign out and try again.");

    // A listed installation: chosen, then restored from the record.
    recovery->setTargets({target("BrindleVPN-a", "2"), target("BrindleVPN-b", "2")});
    recovery->setError(std::nullopt);
    click("BrindleVPN-b");
    ASSERT_TRUE(spinUntil([&] { return idleWithError(); }));
    ASSERT_TRUE(recovery->record()->target);
    EXPECT_EQ(recovery->record()->target->name, "BrindleVPN-b");
    // Choosing saved the target in the record with phase confirmed before the restore stopped at
    // the expired sign-in.
    EXPECT_EQ(recovery->record()->phase, "confirmed");
    EXPECT_EQ(recovery->error(), "AWS sign-in expired. Sign out and retry recovery.");

    // Resume: the restore again.
    recovery->setError(std::nullopt);
    // The record still names BrindleVPN-b, so Resume runs the restore again.
    click("Resume");
    ASSERT_TRUE(spinUntil([&] { return idleWithError(); }));
    EXPECT_EQ(recovery->error(), "AWS sign-in expired. Sign out and retry recovery.");

    // An outdated installation: the update.
    auto record = signedIn();
    // The target is removed from both the record and its stored copy, so the screen lists the
    // targets again instead of Resume.
    record.target.reset();
    store(record);
    recovery->setTargets({target("BrindleVPN-a", "2"), target("BrindleVPN-b", "1")});
    recovery->setError(std::nullopt);
    click("Update and restore BrindleVPN-b");
    ASSERT_TRUE(spinUntil([&] { return idleWithError(); }));
    EXPECT_EQ(recovery->error(), "AWS sign-in expired. Sign in again to continue.");
}

TEST_F(AWSRecoveryViewTest, BackAndEscapeCloseTheScreenExceptWhileBusy) {
    store(signedIn());
    show();
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    recovery->setBusy(true);
    QTest::keyClick(view.get(), Qt::Key_Escape);
    // A shortcut presses its button after a short animation.
    EXPECT_FALSE(spinUntil([&] { return !recovery->active(); }, 0.5));
    EXPECT_FALSE(back()->isEnabled());

    recovery->setBusy(false);
    QTest::keyClick(view.get(), Qt::Key_Escape);
    EXPECT_TRUE(spinUntil([&] { return !recovery->active(); }));
    // The record stays for a later run.
    EXPECT_TRUE(recovery->record());

    // The screen is reopened by hand; a Back click closes it without waiting, so it is checked at
    // once.
    recovery->setActive(true);
    QTest::mouseClick(back(), Qt::LeftButton);
    EXPECT_FALSE(recovery->active());
}

TEST_F(AWSRecoveryViewTest, ForgetSignInAsksFirstThenDropsTheStoredRecovery) {
    store(signedIn());
    recovery->setError("AWS sign-in expired. Sign out and try again.");
    show();

    // Dismissed: nothing changes.
    click("Forget sign-in");
    // discard() is true from the click until the question is answered.
    EXPECT_TRUE(view->discard());
    QMessageBox* box = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (box = ShellDialog::find("forgetSignInConfirmation")) != nullptr; }));
    EXPECT_EQ(box->text(), "Forget this sign-in?");
    EXPECT_EQ(box->informativeText(),
              "AWS sign-out couldn’t be confirmed. This removes the credentials saved on this device.");
    // Dismissing leaves both the record and its keychain item.
    box->reject();
    ASSERT_TRUE(spinUntil([&] { return !view->discard(); }));
    EXPECT_TRUE(recovery->record());
    EXPECT_TRUE(KeychainStore::read(AWSRecovery::recordAccount, false, keychain));

    // Confirmed: the record and its tokens are gone and the screen closes.
    click("Forget sign-in");
    ASSERT_TRUE(spinUntil([&] { return (box = ShellDialog::find("forgetSignInConfirmation")) != nullptr; }));
    QPushButton* confirm = nullptr;
    for (auto* b : box->findChildren<QPushButton*>())
        if (b->text() == "Forget sign-in") confirm = b;
    ASSERT_TRUE(confirm);
    QTest::mouseClick(confirm, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !recovery->active(); }));
    EXPECT_FALSE(view->discard());
    EXPECT_FALSE(recovery->record());
    EXPECT_FALSE(recovery->error());
    EXPECT_FALSE(KeychainStore::read(AWSRecovery::recordAccount, false, keychain));
}

TEST_F(AWSRecoveryViewTest, AForgetThatFailsKeepsThePageWithItsSentence) {
    store(signedIn());
    show();
    // The failure is set up after store() and show(), so only the removal meets it.
    keychain->failWith(keychain::notAvailable);
    click("Forget sign-in");
    QMessageBox* box = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (box = ShellDialog::find("forgetSignInConfirmation")) != nullptr; }));
    for (auto* b : box->findChildren<QPushButton*>())
        if (b->text() == "Forget sign-in") QTest::mouseClick(b, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return idleWithError(); }));
    EXPECT_TRUE(recovery->active());
    // The screen falls back to the record's retry state, with the failure sentence in place of an
    // error.
    EXPECT_EQ(shown(*view), (QStringList{"Recover your VPN", kAccount, "[Try again]",
                                         "Couldn’t remove sign-in. Try again.", "[Forget sign-in]"}));
}

TEST_F(AWSRecoveryViewTest, ACompletedRecoveryOpensTheVPNOnceThenCloses) {
    // Complete before the screen is shown.
    recovery->setComplete(true);
    recovery->setTitle("Access restored");
    show();
    ASSERT_TRUE(spinUntil([&] { return !recovery->active(); }));
    EXPECT_EQ(finishedCalls, 1);
    EXPECT_TRUE(recovery->complete());
    EXPECT_EQ(shown(*view), (QStringList{"(spinner)", "Opening your VPN…"}));
    EXPECT_FALSE(back()->isVisibleTo(view.get()));
    screenshots(QStringLiteral("recovery-opening"));

    // Completed while shown.
    recovery->setComplete(false);
    // Becoming active again does not run the callback a second time; only a new change to complete
    // does.
    recovery->setActive(true);
    test::drainEvents();
    EXPECT_EQ(finishedCalls, 1);
    recovery->setComplete(true);
    ASSERT_TRUE(spinUntil([&] { return !recovery->active(); }));
    EXPECT_EQ(finishedCalls, 2);
}

}  // namespace
}  // namespace kelvo
