#include "tests/KelvoMac/aws/browser/BrowserFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "KelvoMac/aws/EmbeddedAWSBrowserPresenter.h"
#include "tests/KelvoMac/api/ApiTestSupport.h"
#include "tests/KelvoMac/aws/browser/WebEngineTestSupport.h"

namespace kelvo::browsertest {

void BrowserFixture::prepareEngine() {
    auto& ca = pki();
    proxy();
    trustInWebEngine(ca.caPath());
}

void BrowserFixture::SetUp() {
    AWSFixture::SetUp();
    pages = std::make_unique<fakes::FakeAWSWebPages>(pki().serverConfiguration(), scheduler.clock());
    ASSERT_TRUE(pages->listen());
    pages->routeThrough(proxy());
    // A port nobody listens on: the sessions here catch the callback before any request.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    callbackPort = probe.serverPort();
}

void BrowserFixture::TearDown() {
    // Windows closed during the test go now, with their sessions, while the scheduler their
    // cancelled waits wake on still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    VirtualSleepScheduler::drainEvents();
    pages.reset();
    AWSFixture::TearDown();
}

std::shared_ptr<EmbeddedAWSBrowserSession> BrowserFixture::makeSession(const std::string& authorizationURL, bool signup,
                                                                       std::optional<AWSSignupDetails> details) {
    AWSBrowserSession::Arguments arguments;
    arguments.authorizationURL = authorizationURL;
    arguments.callbackPort = callbackPort;
    arguments.startsWithSignup = signup;
    arguments.signupDetails = std::move(details);
    arguments.completion = [this](std::optional<std::string> url) { completions.push_back(url.value_or("<none>")); };
    auto session = std::make_shared<EmbeddedAWSBrowserSession>(std::move(arguments), scheduler);
    // On screen, as in the window: the engine slows the timers of pages nobody sees to once a second.
    session->webView()->resize(800, 600);
    session->webView()->show();
    return session;
}

bool BrowserFixture::driveUntil(const std::function<bool()>& done, double seconds) {
    QTimer wake;
    wake.start(5);
    QElapsedTimer elapsed;
    elapsed.start();
    qint64 lastAdvance = 0;
    while (!done()) {
        if (elapsed.elapsed() > static_cast<qint64>(seconds * 1000)) return false;
        // Virtual time moves at most every 10 ms of real time, so the page's own (real) timers
        // keep pace with the polls.
        const auto next = scheduler.nextDeadline();
        if (next && *next - scheduler.clock().continuous() <= std::chrono::milliseconds(250) &&
            elapsed.elapsed() - lastAdvance >= 10) {
            lastAdvance = elapsed.elapsed();
            scheduler.advanceToNextTimer();
        } else {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
    }
    return true;
}

QString BrowserFixture::currentURL(const EmbeddedAWSBrowserSession& session) {
    return session.webView()->page()->url().toString();
}

bool BrowserFixture::loaded(const EmbeddedAWSBrowserSession& session, const QString& path, double seconds) {
    return driveUntil([&] { return !session.loading() && session.webView()->page()->url().path() == path; }, seconds);
}

QVariant BrowserFixture::run(EmbeddedAWSBrowserSession& session, const QString& script) {
    QVariant out;
    bool done = false;
    session.webView()->page()->runJavaScript(script, [&](const QVariant& v) {
        out = v;
        done = true;
    });
    test::spinUntil([&] { return done; }, 10);
    return out;
}

}  // namespace kelvo::browsertest
