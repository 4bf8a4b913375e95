// The sign-in browser session in the real web engine: which addresses load, the caught loopback
// callback, new windows, load problems and the time limits, and the whole AWS sign-in through it.
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <csignal>

#include "KelvoMac/aws/EmbeddedAWSBrowserPresenter.h"
#include "KelvoMac/aws/NativeAWS.h"
#include "tests/KelvoMac/aws/browser/BrowserFixture.h"

namespace kelvo::browsertest {
namespace {

using Target = EmbeddedAWSBrowserSession::NavigationTarget;

// Base of most start addresses below; the classification rows show that https pages under this
// origin come out as Target::page, so sessions start on an allowed address.
constexpr const char* kSignupOrigin = "https://signin.aws.amazon.com";

// Adds only a builder for the callback address, taken from the fixture's callbackPort.
class BrowserSessionTest : public BrowserFixture {
protected:
    // Builds the exact address the session should catch: plain http on the loopback IP, the
    // fixture's callbackPort, the path /oauth/callback, then `rest`, which is appended verbatim
    // and by default carries a code and a state.
    std::string callback(const std::string& rest = "?code=c0de&state=s1") const {
        return "http://127.0.0.1:" + std::to_string(callbackPort) + "/oauth/callback" + rest;
    }
};

// Checks classify without loading anything. A callback must be plain http to the loopback IP with
// exactly callbackPort and exactly the path /oauth/callback, with a query allowed but no fragment,
// user info or trailing slash. Https hosts without credentials are pages, even on the loopback IP.
// Every other scheme, a hostless https address and a URL with credentials are blocked.
TEST_F(BrowserSessionTest, ClassifiesAddresses) {
    auto session = makeSession(std::string(kSignupOrigin) + "/start");
    const std::string port = std::to_string(callbackPort);
    // A port other than callbackPort that stays in range: 5000 gives 5001, but 65535 would give
    // 65536, so it wraps to 1 instead.
    const std::string other = std::to_string(callbackPort == 65535 ? 1 : callbackPort + 1);
    struct Case {
        std::string url;
        Target target;
    };
    // Each blocked callback row differs from an accepted one by a single detail, so a looser match
    // in classify would fail exactly one row.
    const std::vector<Case> cases{
        {"http://127.0.0.1:" + port + "/oauth/callback?code=c&state=s", Target::callback},
        {"http://127.0.0.1:" + port + "/oauth/callback", Target::callback},
        {"http://127.0.0.1:" + port + "/oauth/callback#frag", Target::blocked},
        {"http://127.0.0.1/oauth/callback", Target::blocked},
        {"http://127.0.0.1:" + other + "/oauth/callback", Target::blocked},
        {"http://localhost:" + port + "/oauth/callback", Target::blocked},
        {"http://user@127.0.0.1:" + port + "/oauth/callback", Target::blocked},
        {"http://127.0.0.1:" + port + "/oauth/callback/", Target::blocked},
        {"https://127.0.0.1:" + port + "/oauth/callback", Target::page},
        {"https://signin.aws.amazon.com/signup?request_type=register", Target::page},
        {"https://user:pw@signin.aws.amazon.com/", Target::blocked},
        {"http://signin.aws.amazon.com/", Target::blocked},
        {"about:blank", Target::blocked},
        {"data:text/html,hi", Target::blocked},
        {"mailto:someone@example.com", Target::blocked},
        {"file:///etc/passwd", Target::blocked},
        {"https:///nohost", Target::blocked},
    };
    // The URL text is streamed into the failure message to name the row that failed.
    for (const auto& c : cases)
        EXPECT_EQ(session->classify(QUrl::fromEncoded(QByteArray::fromStdString(c.url))), c.target) << c.url;
}

TEST_F(BrowserSessionTest, CancelAndStopReportTheEndAtMostOnce) {
    auto twice = makeSession(std::string(kSignupOrigin) + "/start");
    twice->cancel();
    twice->cancel();
    EXPECT_EQ(completions, std::vector<std::string>{"<none>"});

    // Clears the record so the next expectation sees only the second session's completions.
    completions.clear();
    auto stopped = makeSession(std::string(kSignupOrigin) + "/start");
    stopped->stop();
    stopped->cancel();
    EXPECT_TRUE(completions.empty());
}

// One page with every kind of navigation a person or a page can start; each row runs in the
// page and says what must follow.
TEST_F(BrowserSessionTest, AppliesTheNavigationRulesInEveryFrame) {
    pages->setPage("/start", "<html><body><p>Sign in</p><input id=q></body></html>");
    pages->setPage("/other", "<html><body><p>Other page</p></body></html>");
    // /to-http answers with a server redirect to a plain http address, so a refusal can be tested
    // for a redirect as well as for a direct link.
    pages->setRedirect("/to-http", "http://example.org/landing");
    // The iframe with id f is the sub-frame the last two rows navigate.
    pages->setPage("/framed", "<html><body><p>Frame</p><iframe id=f src=\"/other\"></iframe></body></html>");
    auto session = makeSession(std::string(kSignupOrigin) + "/start");
    // false starts a plain sign-in, so no sign-up form preparation runs.
    session->start(false);
    ASSERT_TRUE(loaded(*session, "/start"));
    EXPECT_EQ(session->domain(), "signin.aws.amazon.com");
    EXPECT_EQ(session->loadProgress(), 1.0);
    EXPECT_FALSE(session->error());

    // The refusal message; the rows compare session->error() against it.
    const QString blocked = QString::fromUtf8(EmbeddedAWSBrowserSession::kBlocked);
    struct Step {
        const char* name;
        QString script;
        QString pathAfter;             // the main frame's path once the step settled
        std::optional<QString> error;  // the message after the step
    };
    const QString cb = QString::fromStdString(callback());
    // The rows run in order on one session, each starting where the last left the main frame:
    // after the third row it shows /other, after the sixth /framed.
    const std::vector<Step> steps{
        {"a link to an http page is refused", "location.href = 'http://example.org/x'", "/start", blocked},
        {"a server redirect to an http page is refused", "location.href = '/to-http'", "/start", blocked},
        {"a new window for an https page opens here", "window.open('https://signin.aws.amazon.com/other')", "/other",
         std::nullopt},
        {"a new window for the callback does nothing", "window.open('" + cb + "')", "/other", std::nullopt},
        {"a new window for a blocked address does nothing", "window.open('http://example.org/')", "/other",
         std::nullopt},
        {"a sub-frame may load https pages", "location.href = '/framed'", "/framed", std::nullopt},
        {"the callback in a sub-frame is refused and not reported",
         "document.getElementById('f').contentWindow.location.href = '" + cb + "'", "/framed", std::nullopt},
        {"a blocked address in a sub-frame is refused with the message",
         "document.getElementById('f').contentWindow.location.href = 'http://example.org/'", "/framed", blocked},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Clearing first means a row expecting no message fails if an earlier one lingers, and a
        // row expecting kBlocked must see it set anew.
        session->setError(std::nullopt);
        run(*session, step.script);
        // An expected message is waited for, since a refused navigation loads nothing; otherwise
        // the new path must load.
        if (step.error)
            EXPECT_TRUE(driveUntil([&] { return session->error() == step.error; }, 10));
        else
            ASSERT_TRUE(loaded(*session, step.pathAfter));
        // Give a refused or dropped navigation time to show itself.
        driveUntil([] { return false; }, 0.3);
        // The committed url is checked, so a refused navigation must leave the previous path in
        // place.
        EXPECT_EQ(session->webView()->page()->url().path(), step.pathAfter);
        EXPECT_EQ(session->error(), step.error);
        EXPECT_FALSE(session->loading());
        // No row may fire the completion: a callback in a new window or a sub-frame is dropped,
        // not reported.
        EXPECT_TRUE(completions.empty());
    }
    // The loads of /other and /framed left history behind.
    EXPECT_TRUE(session->canGoBack());

    // A mail link the person clicks is refused with the message; nothing outside opens.
    run(*session,
        "document.body.insertAdjacentHTML('afterbegin', '<a id=m href=\"mailto:a@example.org\" "
        "style=\"position:fixed;left:0;top:0;width:300px;height:80px;display:block\">mail</a>')");
    // Cleared after the insertion so only the click's outcome counts.
    session->setError(std::nullopt);
    // The web view's input goes to its focus proxy. The inserted link is fixed at the top left and
    // is 300 by 80 pixels, so a click at (20, 20) lands on it.
    QWidget* surface = session->webView()->focusProxy();
    ASSERT_TRUE(surface);
    QTest::mouseClick(surface, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_TRUE(driveUntil([&] { return session->error() == blocked; }, 10));
    EXPECT_EQ(session->webView()->page()->url().path(), "/framed");

    // The callback in the main frame: refused, reported once with the URL exactly as asked for.
    run(*session, "location.href = '" + cb + "'");
    // A callback in the main frame is caught: the completion gets the URL exactly as built, query
    // included.
    ASSERT_TRUE(driveUntil([&] { return !completions.empty(); }, 10));
    EXPECT_EQ(completions, std::vector<std::string>{callback()});
    // A second callback after the first report adds no completion, since the session reports at
    // most once, and the main frame stays on /framed.
    run(*session, "location.href = '" + QString::fromStdString(callback("?code=again&state=s1")) + "'");
    driveUntil([] { return false; }, 0.5);
    EXPECT_EQ(completions.size(), 1u);
    EXPECT_EQ(session->webView()->page()->url().path(), "/framed");
    // Ends the session without a further report.
    session->stop();
}

TEST_F(BrowserSessionTest, TurnsLoadProblemsIntoOneMessage) {
    // hold leaves requests for /slow unanswered, so the load stays in progress until a limit ends
    // it.
    pages->hold("/slow");
    pages->setPage("/blank", "<html><body>  </body></html>");
    pages->setPage("/field", "<html><body><input></body></html>");

    // Still loading 30 s after the navigation started.
    auto slow = makeSession(std::string(kSignupOrigin) + "/slow");
    slow->start(false);
    // Waits in real time until the engine has begun the load, since the 30 s limit counts from the
    // navigation's start.
    ASSERT_TRUE(driveUntil([&] { return slow->loading(); }));
    // The limit runs on the virtual scheduler: after 29 s the load goes on, and the 30th second
    // ends it with kSlowLoad and stops loading.
    scheduler.advance(std::chrono::seconds(29));
    EXPECT_TRUE(slow->loading());
    EXPECT_FALSE(slow->error());
    scheduler.advance(std::chrono::seconds(1));
    EXPECT_FALSE(slow->loading());
    EXPECT_EQ(slow->error(), QString::fromUtf8(EmbeddedAWSBrowserSession::kSlowLoad));
    slow->stop();

    // A new navigation after 20 s counts its own 30 s.
    pages->hold("/slower");
    auto redirected = makeSession(std::string(kSignupOrigin) + "/slow");
    redirected->start(false);
    ASSERT_TRUE(driveUntil([&] { return redirected->loading(); }));
    scheduler.advance(std::chrono::seconds(20));
    // A second navigation 20 s into the first. If the limit still counted from the first one, it
    // would fire 10 s later; 29 s pass with no message, so each navigation starts its own count.
    redirected->webView()->page()->load(QUrl("https://signin.aws.amazon.com/slower"));
    // The new request must reach the engine, and the real-time pause lets the session see the
    // navigation start before virtual time moves on.
    ASSERT_TRUE(driveUntil([&] { return redirected->webView()->page()->requestedUrl().path() == "/slower"; }));
    driveUntil([] { return false; }, 0.3);
    scheduler.advance(std::chrono::seconds(29));
    EXPECT_FALSE(redirected->error());
    EXPECT_TRUE(redirected->loading());
    scheduler.advance(std::chrono::seconds(1));
    EXPECT_EQ(redirected->error(), QString::fromUtf8(EmbeddedAWSBrowserSession::kSlowLoad));
    redirected->stop();

    // A finished page without text, inputs, frames or canvases 15 s later; a lone input is a page.
    struct Case {
        const char* path;
        std::optional<QString> error;
    };
    // /blank holds only whitespace and /field a lone input. The check comes 15 s after the load
    // finished: at 14 s neither page has a message, and one more second gives kEmptyPage for
    // /blank only.
    for (const Case& c :
         {Case{"/blank", QString::fromUtf8(EmbeddedAWSBrowserSession::kEmptyPage)}, Case{"/field", std::nullopt}}) {
        SCOPED_TRACE(c.path);
        auto session = makeSession(std::string(kSignupOrigin) + c.path);
        session->start(false);
        ASSERT_TRUE(loaded(*session, c.path));
        scheduler.advance(std::chrono::seconds(14));
        // Real time for any check the advance set off to run in the page and report back.
        driveUntil([] { return false; }, 0.2);
        EXPECT_FALSE(session->error());
        scheduler.advance(std::chrono::seconds(1));
        // For /field this wait runs its full 3 s and its result is ignored; the message must stay
        // absent.
        driveUntil([&] { return session->error().has_value(); }, 3);
        EXPECT_EQ(session->error(), c.error);
        session->stop();
    }

    // The page's renderer process ends: the person is told and nothing reloads by itself.
    auto crashed = makeSession(std::string(kSignupOrigin) + "/field");
    crashed->start(false);
    ASSERT_TRUE(loaded(*crashed, "/field"));
    // The OS process id of the page's renderer; killing it with SIGKILL ends that process
    // abruptly.
    const qint64 renderer = crashed->webView()->page()->renderProcessPid();
    ASSERT_GT(renderer, 0);
    ::kill(static_cast<pid_t>(renderer), SIGKILL);
    ASSERT_TRUE(driveUntil([&] { return crashed->error().has_value(); }, 10));
    // The end of the renderer becomes kInterrupted, and the session is no longer loading.
    EXPECT_EQ(crashed->error(), QString::fromUtf8(EmbeddedAWSBrowserSession::kInterrupted));
    EXPECT_FALSE(crashed->loading());
    crashed->stop();

    // A host the network cannot reach.
    auto unreachable = makeSession("https://unreachable.signin.aws.amazon.com/");
    unreachable->start(false);
    // The failure arrives without any virtual time being advanced, so it comes from the load
    // itself and not from the 30 s limit.
    ASSERT_TRUE(driveUntil([&] { return unreachable->error().has_value(); }));
    EXPECT_EQ(unreachable->error(), QString::fromUtf8(EmbeddedAWSBrowserSession::kLoadFailed));
    EXPECT_FALSE(unreachable->loading());
}

// The whole sign-in: the browser loads the authorization page, the sign-in service redirects to
// the loopback callback, the browser catches it and the listener turns it into the grant.
TEST_F(BrowserSessionTest, SignsInThroughTheRealBrowser) {
    // The session the presenter showed, kept so it can be inspected after the sign-in.
    std::shared_ptr<EmbeddedAWSBrowserSession> shown;
    // The connection is tied to this object and ends when the test returns.
    QObject context;
    // Stands in for the window: when the presenter holds an embedded session that has not started,
    // it is started with its own sign-up flag, as the window does on appearing.
    QObject::connect(
        &EmbeddedAWSBrowserPresenter::shared(), &EmbeddedAWSBrowserPresenter::sessionChanged, &context, [&] {
            auto session =
                std::dynamic_pointer_cast<EmbeddedAWSBrowserSession>(EmbeddedAWSBrowserPresenter::shared().session());
            // The null check covers the presenter clearing its session; started() keeps a repeated
            // notification from loading twice.
            if (session && !session->started()) {
                shown = session;
                session->start(session->startsWithSignup());
            }
        });
    auto environment = signInEnvironment();
    // The sign-in's browser sessions are real engine sessions driven by the test's virtual
    // scheduler.
    environment.browserFactory = EmbeddedAWSBrowserSession::factory(&scheduler);
    auto task = NativeAWS::signIn(false, std::nullopt, {}, environment);
    // Waits for the whole sign-in; the grant's access token must be one the fake service issued.
    const auto grant = apitest::await(std::move(task));
    EXPECT_TRUE(signInService->issued(grant.access));
    ASSERT_TRUE(shown);
    // Afterwards the session no longer holds its completion, the presenter holds no session, and
    // the authorization page was requested exactly once.
    EXPECT_FALSE(shown->hasCompletion());
    EXPECT_EQ(EmbeddedAWSBrowserPresenter::shared().session(), nullptr);
    EXPECT_EQ(signInService->requests("/v1/authorize").size(), 1);
}

}  // namespace
}  // namespace kelvo::browsertest
