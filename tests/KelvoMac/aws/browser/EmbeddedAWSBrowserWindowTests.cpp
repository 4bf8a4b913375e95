// The sign-in window as the person meets it: real widgets over the real web engine on Xvfb,
// clicks through QTest, exact texts, and a screenshot kept under artifacts/.
#include <QAbstractButton>
#include <QDialog>
#include <QDir>
#include <QHostAddress>
#include <QPushButton>
#include <QTcpSocket>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <algorithm>

#include "KelvoMac/aws/EmbeddedAWSBrowserPresenter.h"
#include "KelvoMac/aws/LoopbackSignIn.h"
#include "KelvoMac/aws/browser/EmbeddedAWSBrowserPresentation.h"
#include "KelvoMac/aws/browser/EmbeddedAWSBrowserView.h"
#include "KelvoMac/connection/AppModel.h"
#include "tests/KelvoMac/aws/browser/BrowserFixture.h"
#include "tests/KelvoMac/pairing/TestDevice.h"

namespace kelvo::browsertest {
namespace {

// Each test gets a presentation on the shared presenter, so setting a session there opens a real
// dialog.
class BrowserWindowTest : public BrowserFixture {
protected:
    void SetUp() override {
        BrowserFixture::SetUp();
        presentation = std::make_unique<EmbeddedAWSBrowserPresentation>(EmbeddedAWSBrowserPresenter::shared());
        pages->setPage("/start", "<html><body><h1>Sign in</h1><input id=q></body></html>");
    }
    // The order matters: clearing the session closes the window, the presentation goes next, and a
    // short real-time spin lets queued events from the closing window be handled before the base
    // fixture tears down.
    void TearDown() override {
        EmbeddedAWSBrowserPresenter::shared().setSession(nullptr);
        presentation.reset();
        driveUntil([] { return false; }, 0.1);
        BrowserFixture::TearDown();
    }
    // Throws rather than dereferencing null, so a missing window fails the test with a message.
    EmbeddedAWSBrowserView& view() {
        auto* shown = presentation->view();
        if (shown == nullptr) throw std::runtime_error("No sign-in window is shown.");
        return *shown;
    }
    QDialog& dialog() {
        auto* shown = presentation->dialog();
        if (shown == nullptr) throw std::runtime_error("No sign-in window is shown.");
        return *shown;
    }
    // Shows a session the way a sign-in does: through the presenter.
    std::shared_ptr<EmbeddedAWSBrowserSession> present(const std::string& url, bool signup = false,
                                                       std::optional<AWSSignupDetails> details = {}) {
        auto session = makeSession(url, signup, std::move(details));
        EmbeddedAWSBrowserPresenter::shared().setSession(session);
        return session;
    }
    // The callback port of a listener the test owns, for sign-ins run through LoopbackSignIn.
    static bool accepts(std::uint16_t port) {
        // A connection to the port that succeeds within 2 s means something is listening there;
        // the tests use a refusal to show that a sign-in's listener has closed.
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        return probe.waitForConnected(2000);
    }

    std::unique_ptr<EmbeddedAWSBrowserPresentation> presentation;
};

// Before any load: host text "Connecting…", no padlock, and a 1000 by 800 dialog whose minimum
// size hint is 900 by 720.
TEST_F(BrowserWindowTest, ShowsTheAddressWithItsLockAndTheLoadProgress) {
    pages->hold("/slow");
    auto session = present("https://signin.aws.amazon.com/start");
    ASSERT_TRUE(presentation->dialog());
    EXPECT_EQ(view().hostText(), "Connecting…");
    EXPECT_FALSE(view().showsPadlock());
    EXPECT_EQ(view().accessibilityValue(), "Loaded");
    EXPECT_EQ(dialog().size(), QSize(1000, 800));
    EXPECT_EQ(dialog().minimumSizeHint().expandedTo(QSize(0, 0)), QSize(900, 720));

    // The window's appearance starts the first load, once.
    ASSERT_TRUE(driveUntil([&] { return session->started(); }, 5));
    ASSERT_TRUE(loaded(*session, "/start"));
    EXPECT_EQ(view().hostText(), "signin.aws.amazon.com");
    EXPECT_TRUE(view().showsPadlock());
    EXPECT_FALSE(view().showsProgress());
    EXPECT_EQ(view().accessibilityValue(), "Loaded");

    // A page that keeps loading: the bar and the percent while the committed page stays.
    run(*session, "location.href = '/slow'");
    // /slow is held, so loading continues while the host text and padlock still describe the
    // committed start page.
    ASSERT_TRUE(driveUntil([&] { return session->loading(); }, 10));
    EXPECT_TRUE(view().showsProgress());
    EXPECT_EQ(view().hostText(), "signin.aws.amazon.com");
    EXPECT_TRUE(view().showsPadlock());
    // The spoken percent is the progress truncated to whole percent: 0.374 gives 37 and "Loading,
    // 37 percent".
    const auto percent = static_cast<long long>(session->loadProgress() * 100);
    EXPECT_EQ(view().accessibilityValue(), QString("Loading, %1 percent").arg(percent));
    // While loading, the bar shows at least 3 % even if real progress is lower.
    EXPECT_GE(view().progressFraction(), 0.03);
    EXPECT_FALSE(view().showsError());
    // A short wait lets the window paint before the grab is saved to the artifact folder.
    QTest::qWait(100);
    EXPECT_TRUE(dialog().grab().save(artifactDir() + "/aws-sign-in-window.png"));

    // Leaving the screen cancels the sign-in; shown again, a started session does not load again.
    dialog().hide();
    // Hiding the dialog cancels the sign-in: one completion with no URL.
    EXPECT_EQ(completions, std::vector<std::string>{"<none>"});
    // Counted by the start page: the held page's own request may still be on its way.
    const auto startLoads = [&] {
        return std::count_if(pages->requests().begin(), pages->requests().end(),
                             [](const fakes::RecordedRequest& request) { return request.path == "/start"; });
    };
    const auto loadsBefore = startLoads();
    // Shown again, the already started session makes no new request for /start and no second
    // completion.
    dialog().show();
    driveUntil([] { return false; }, 0.3);
    EXPECT_EQ(startLoads(), loadsBefore);
    EXPECT_EQ(completions.size(), 1u);
}

TEST_F(BrowserWindowTest, TheErrorBannerOffersTryAgain) {
    auto session = present("https://signin.aws.amazon.com/start");
    ASSERT_TRUE(loaded(*session, "/start"));
    // A plain http address is refused, which puts kBlocked on the banner.
    run(*session, "location.href = 'http://example.org/'");
    ASSERT_TRUE(driveUntil([&] { return view().showsError(); }, 10));
    EXPECT_EQ(view().errorText(), QString::fromUtf8(EmbeddedAWSBrowserSession::kBlocked));
    EXPECT_EQ(view().tryAgainButton()->text(), "Try again");
    QTest::qWait(50);
    EXPECT_TRUE(dialog().grab().save(artifactDir() + "/aws-sign-in-error.png"));

    // The banner goes at once, before the reload has begun.
    QTest::mouseClick(view().tryAgainButton(), Qt::LeftButton);
    // The click clears the banner and the session's message right away; the reload follows and
    // loads /start again.
    EXPECT_FALSE(view().showsError());
    EXPECT_FALSE(session->error());
    ASSERT_TRUE(driveUntil([&] { return session->loading(); }, 10));
    ASSERT_TRUE(loaded(*session, "/start"));
    EXPECT_FALSE(view().showsError());
}

TEST_F(BrowserWindowTest, ClosingCancelsTheSignInAndLeavesNoListener) {
    // The authorization page never answers, so each close happens while the first load is still
    // pending.
    pages->hold("/authorize");
    // Each way of closing: the top bar's button and Escape.
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Escape" : "the close button");
        // Declared inside the loop so each pass has its own listener and port.
        LoopbackSignIn signIn(scheduler, EmbeddedAWSBrowserSession::factory(&scheduler));
        signIn.listen();
        const auto port = signIn.port();
        // authenticate presents its session through the shared presenter, which is why the dialog
        // exists at once.
        auto task = signIn.authenticate("https://signin.aws.amazon.com/authorize", "s1", false, std::nullopt, {});
        ASSERT_TRUE(presentation->dialog());
        ASSERT_TRUE(driveUntil([&] { return dialog().isVisible(); }, 5));
        if (escape)
            QTest::keyClick(&dialog(), Qt::Key_Escape);
        else
            QTest::mouseClick(view().closeButton(), Qt::LeftButton);
        // Either way of closing ends the task as cancelled, clears the presenter, removes the
        // dialog and closes the listener's port.
        EXPECT_EQ(awstest::outcomeOf(std::move(task)), "cancelled");
        EXPECT_EQ(EmbeddedAWSBrowserPresenter::shared().session(), nullptr);
        EXPECT_FALSE(presentation->dialog());
        EXPECT_FALSE(accepts(port));
    }
}

TEST_F(BrowserWindowTest, FollowsThePresentersSession) {
    auto first = present("https://signin.aws.amazon.com/start");
    QDialog* shown = presentation->dialog();
    ASSERT_TRUE(shown);
    // The same session again changes nothing; another one replaces the window.
    EmbeddedAWSBrowserPresenter::shared().setSession(first);
    EXPECT_EQ(presentation->dialog(), shown);
    auto second = present("https://signin.aws.amazon.com/start");
    EXPECT_NE(presentation->dialog(), nullptr);
    EXPECT_EQ(view().session(), second);
    EXPECT_EQ(completions, std::vector<std::string>{"<none>"});  // the first window's disappearance
    EmbeddedAWSBrowserPresenter::shared().setSession(nullptr);
    EXPECT_FALSE(presentation->dialog());

    // Over an open main window the dialog is window-modal and belongs to it.
    QWidget main;
    // A shown top-level widget named like this becomes the dialog's parent, and the dialog shown
    // over it is window-modal.
    main.setObjectName("vpn");
    main.show();
    present("https://signin.aws.amazon.com/start");
    ASSERT_TRUE(presentation->dialog());
    EXPECT_EQ(dialog().parentWidget(), &main);
    EXPECT_EQ(dialog().windowModality(), Qt::WindowModal);
}

TEST_F(BrowserWindowTest, TheSignupCoverHidesThePageWhileTheFormIsPrepared) {
    // The stuck page never lets the form finish, so preparation and its cover stay up until
    // closed.
    pages->setSignup(fakes::FakeAWSWebPages::Signup::stuck);
    auto session = present("https://us-east-1.signin.aws.amazon.com/v1/authorize", true,
                           AWSSignupDetails{"owner@example.com", "Brindle VPN"});
    ASSERT_TRUE(driveUntil([&] { return session->preparingSignup(); }, 5));
    EXPECT_TRUE(view().showsSignupCover());
    EXPECT_EQ(view().coverCloseButton()->accessibleName(), "Close");
    EXPECT_EQ(view().closeButton()->accessibleName(), "Close");
    QTest::qWait(100);
    EXPECT_TRUE(dialog().grab().save(artifactDir() + "/aws-sign-up-cover.png"));
    QTest::mouseClick(view().coverCloseButton(), Qt::LeftButton);
    EXPECT_EQ(completions, std::vector<std::string>{"<none>"});
    ASSERT_TRUE(driveUntil([&] { return !session->preparingSignup(); }, 5));
    EXPECT_FALSE(view().showsSignupCover());
    EXPECT_FALSE(session->error());
}

TEST_F(BrowserWindowTest, TheRecoveryBrowserCheckAlwaysEndsWithCancellation) {
    pairingtest::TestDevice device;
    BackendPolicyOutcome policy;
    // The global factory makes recovery sessions real engine sessions; it is reset at the end so
    // later tests do not inherit it.
    AWSBrowserSession::setFactory(EmbeddedAWSBrowserSession::factory(&scheduler));

    // The policy lambda returns a reference to the local policy, which outlives both models.
    auto without = device.makeModel(scheduler, [&]() -> const BackendPolicyOutcome& { return policy; });
    // Without the recovery flag the check ends as cancelled and never shows a window.
    EXPECT_EQ(awstest::outcomeOf(without->runRecoveryBrowserTest()), "cancelled");
    EXPECT_FALSE(presentation->dialog());

    auto with = device.makeModel(scheduler, [&]() -> const BackendPolicyOutcome& { return policy; },
                                 {"--recovery-browser-test"});
    auto task = with->runRecoveryBrowserTest();
    ASSERT_TRUE(presentation->dialog());
    // With the flag, the window shows a session for the fixed test page, and its callback port
    // accepts connections until the window closes.
    const auto session = view().session();
    EXPECT_EQ(session->authorizationURL().toString(), "https://example.com/");
    const auto port = session->callbackPort();
    EXPECT_TRUE(accepts(port));
    QTest::mouseClick(view().closeButton(), Qt::LeftButton);
    EXPECT_EQ(awstest::outcomeOf(std::move(task)), "cancelled");
    EXPECT_FALSE(accepts(port));
    EXPECT_EQ(EmbeddedAWSBrowserPresenter::shared().session(), nullptr);
    AWSBrowserSession::setFactory({});
}

}  // namespace
}  // namespace kelvo::browsertest
