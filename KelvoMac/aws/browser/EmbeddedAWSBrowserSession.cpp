#include "KelvoMac/aws/browser/EmbeddedAWSBrowserSession.h"

#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "KelvoMac/aws/AWSEndpoints.h"
#include "KelvoMac/aws/browser/PageScript.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {
// Chromium's net::ERR_ABORTED: the navigation was superseded or refused, not a load problem.
constexpr int kAbortedCode = -3;
constexpr const char* kCallbackPath = "/oauth/callback";
}  // namespace

// The session's page: every navigation in every frame, server redirects included, asks the
// session first, and no page ever opens a window of its own. After the session stops, the page
// loads nothing more.
class SignInWebPage final : public QWebEnginePage {
public:
    SignInWebPage(QWebEngineProfile* profile, EmbeddedAWSBrowserSession* session, QObject* parent)
        : QWebEnginePage(profile, parent), session_(session) {}

    void detach() { session_ = nullptr; }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
        return session_ && session_->decideNavigation(url, isMainFrame);
    }
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

private:
    QPointer<EmbeddedAWSBrowserSession> session_;
};

EmbeddedAWSBrowserSession::EmbeddedAWSBrowserSession(Arguments arguments, SleepScheduler& scheduler)
    : scheduler_(scheduler),
      authorizationURL_(QUrl::fromEncoded(QByteArray::fromStdString(arguments.authorizationURL), QUrl::StrictMode)),
      callbackPort_(arguments.callbackPort),
      startsWithSignup_(arguments.startsWithSignup),
      completion_(std::move(arguments.completion)) {
    if (arguments.signupDetails && arguments.signupDetails->isValid())
        signupDetails_ = std::move(arguments.signupDetails);

    // A profile without a storage name is off the record: its cookies, cache and site storage
    // live in memory for this session alone.
    profile_ = new QWebEngineProfile(this);
    webView_ = new QWebEngineView();
    webView_->resize(0, 0);
    page_ = new SignInWebPage(profile_, this, webView_);
    webView_->setPage(page_);

    connect(page_, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        // A navigation this session refused never started as far as the person can tell: the
        // engine still reports its start, which must not clear the message. Its end is the end of
        // whatever was loading and is taken as it comes.
        if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus && refused_.removeOne(info.url())) return;
        switch (info.status()) {
            case QWebEngineLoadingInfo::LoadStartedStatus: navigationStarted(); break;
            case QWebEngineLoadingInfo::LoadSucceededStatus: navigationFinished(); break;
            case QWebEngineLoadingInfo::LoadStoppedStatus: navigationFailed(true); break;
            case QWebEngineLoadingInfo::LoadFailedStatus:
                // An HTTP error status still shows the server's page.
                if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain)
                    navigationFinished();
                else
                    navigationFailed(info.errorCode() == kAbortedCode);
                break;
        }
    });
    connect(page_, &QWebEnginePage::loadProgress, this, [this](int percent) { setLoadProgress(percent / 100.0); });
    connect(page_, &QWebEnginePage::urlChanged, this, &EmbeddedAWSBrowserSession::refreshLocation);
    connect(page_, &QWebEnginePage::renderProcessTerminated, this, &EmbeddedAWSBrowserSession::contentProcessEnded);
    connect(page_, &QWebEnginePage::newWindowRequested, this,
            [this](QWebEngineNewWindowRequest& request) { requestNewWindow(request.requestedUrl()); });
}

EmbeddedAWSBrowserSession::~EmbeddedAWSBrowserSession() {
    completion_ = nullptr;
    preparation_.cancel();
    loadWatchdog_.cancel();
    page_->detach();
    disconnect(page_, nullptr, this, nullptr);
    // The page goes with its view, before the profile it was made on.
    delete webView_;
}

AWSBrowserSession::Factory EmbeddedAWSBrowserSession::factory(SleepScheduler* scheduler) {
    // The system scheduler is looked up when a session is made, not when the factory is installed
    // (which may be before the application object exists).
    return [scheduler](Arguments arguments) -> std::shared_ptr<AWSBrowserSession> {
        return std::make_shared<EmbeddedAWSBrowserSession>(std::move(arguments),
                                                           scheduler ? *scheduler : SleepScheduler::system());
    };
}

QUrl EmbeddedAWSBrowserSession::signupPageURL() {
    return QUrl::fromEncoded(QByteArray::fromStdString(AWSEndpoints::signupOrigin() + "/signup?request_type=register"),
                             QUrl::StrictMode);
}

void EmbeddedAWSBrowserSession::start(bool createAccount) {
    if (!started_) {
        started_ = true;
        Q_EMIT startedChanged();
    }
    if (creatingAccount_ != createAccount) {
        creatingAccount_ = createAccount;
        Q_EMIT creatingAccountChanged();
    }
    const QUrl target = createAccount ? signupPageURL() : authorizationURL_;
    setError(std::nullopt);
    page_->load(target);
    if (createAccount && signupDetails_) prepareSignup(*signupDetails_);
}

void EmbeddedAWSBrowserSession::cancel() {
    preparation_.cancel();
    auto taken = std::move(completion_);
    completion_ = nullptr;
    if (taken) taken(std::nullopt);
}

void EmbeddedAWSBrowserSession::stop() {
    stopped_ = true;
    completion_ = nullptr;
    preparation_.cancel();
    preparation_ = {};
    loadWatchdog_.cancel();
    page_->triggerAction(QWebEnginePage::Stop);
    page_->detach();
    disconnect(page_, nullptr, this, nullptr);
}

EmbeddedAWSBrowserSession::NavigationTarget EmbeddedAWSBrowserSession::classify(const QUrl& url) const {
    if (!url.userName().isEmpty() || !url.password().isEmpty()) return NavigationTarget::blocked;
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("http") && url.host(QUrl::FullyEncoded) == QLatin1String("127.0.0.1") &&
        url.port() >= 0 && url.port() == callbackPort_ &&
        url.path(QUrl::FullyEncoded) == QLatin1String(kCallbackPath) && !url.hasFragment())
        return NavigationTarget::callback;
    if (scheme == QLatin1String("https") && !url.host().isEmpty()) return NavigationTarget::page;
    return NavigationTarget::blocked;
}

bool EmbeddedAWSBrowserSession::decideNavigation(const QUrl& url, bool isMainFrame) {
    if (url.isEmpty()) return false;
    const auto target = classify(url);
    if (target != NavigationTarget::page && isMainFrame) {
        refused_.append(url);
        // Bounded: not every refused navigation is reported as started.
        if (refused_.size() > 16) refused_.removeFirst();
    }
    switch (target) {
        case NavigationTarget::page:
            // The engine reports one start while anything loads, so a navigation that replaces
            // a loading one (a redirect, a click) would not restart the watchdog: the allowed
            // main-frame navigation is the start.
            if (isMainFrame) navigationStarted();
            return true;
        case NavigationTarget::callback:
            if (isMainFrame && completion_) {
                // The owner hears of the callback only after the navigation was refused.
                auto taken = std::move(completion_);
                completion_ = nullptr;
                QMetaObject::invokeMethod(
                    this,
                    [this, taken = std::move(taken), text = url.toString(QUrl::FullyEncoded).toStdString()] {
                        if (!stopped_) taken(text);
                    },
                    Qt::QueuedConnection);
            }
            return false;
        case NavigationTarget::blocked: setError(QString::fromUtf8(kBlocked)); return false;
    }
    return false;
}

void EmbeddedAWSBrowserSession::requestNewWindow(const QUrl& url) {
    // Pages never open windows: an https page asked for in a new window opens here instead (and
    // passes the navigation rules again); anything else is dropped without a message.
    if (url.isEmpty() || classify(url) != NavigationTarget::page) return;
    page_->load(url);
}

void EmbeddedAWSBrowserSession::navigationStarted() {
    setLoading(true);
    setError(std::nullopt);
    replaceLoadWatchdog(startTask([self = QPointer(this), &scheduler = scheduler_](CancellationToken token) {
        return watchLoad(self, scheduler, std::move(token));
    }));
}

void EmbeddedAWSBrowserSession::navigationFinished() {
    setLoading(false);
    refreshLocation();
    replaceLoadWatchdog(startTask([self = QPointer(this), &scheduler = scheduler_](CancellationToken token) {
        return probeBlankPage(self, scheduler, std::move(token));
    }));
}

void EmbeddedAWSBrowserSession::navigationFailed(bool cancelled) {
    setLoading(false);
    if (!cancelled) setError(QString::fromUtf8(kLoadFailed));
}

void EmbeddedAWSBrowserSession::contentProcessEnded() {
    setLoading(false);
    setError(QString::fromUtf8(kInterrupted));
}

void EmbeddedAWSBrowserSession::refreshLocation() {
    const QString host = page_->url().host();
    if (domain_ != host) {
        domain_ = host;
        Q_EMIT domainChanged();
    }
    const bool back = page_->history()->canGoBack();
    if (canGoBack_ != back) {
        canGoBack_ = back;
        Q_EMIT canGoBackChanged();
    }
}

QWebEnginePage* EmbeddedAWSBrowserSession::page() const {
    return page_;
}

void EmbeddedAWSBrowserSession::replaceLoadWatchdog(TaskHandle<> task) {
    loadWatchdog_.cancel();
    loadWatchdog_ = std::move(task);
}

QCoro::Task<> EmbeddedAWSBrowserSession::watchLoad(QPointer<EmbeddedAWSBrowserSession> self, SleepScheduler& scheduler,
                                                   CancellationToken token) {
    try {
        co_await sleepFor(scheduler, kLoadLimit, token);
    } catch (const CancellationError&) {
        co_return;
    }
    EmbeddedAWSBrowserSession* session = self.data();
    if (token.isCancelled() || session == nullptr) co_return;
    if (session->loading_) {
        session->setLoading(false);
        session->setError(QString::fromUtf8(kSlowLoad));
    }
}

QCoro::Task<> EmbeddedAWSBrowserSession::probeBlankPage(QPointer<EmbeddedAWSBrowserSession> self,
                                                        SleepScheduler& scheduler, CancellationToken token) {
    try {
        co_await sleepFor(scheduler, kBlankPageDelay, token);
        EmbeddedAWSBrowserSession* session = self.data();
        if (token.isCancelled() || session == nullptr) co_return;
        const auto blank = co_await evaluateInPage(QPointer<QWebEnginePage>(session->page()),
                                                   QString::fromUtf8(blankPageProbeScript), token);
        session = self.data();
        if (token.isCancelled() || session == nullptr || !blank || blank->typeId() != QMetaType::Bool) co_return;
        if (blank->toBool()) session->setError(QString::fromUtf8(kEmptyPage));
    } catch (const CancellationError&) {
    }
}

void EmbeddedAWSBrowserSession::setError(std::optional<QString> error) {
    if (error_ == error) return;
    error_ = std::move(error);
    Q_EMIT errorChanged();
}

void EmbeddedAWSBrowserSession::setPreparingSignup(bool value) {
    if (preparingSignup_ == value) return;
    preparingSignup_ = value;
    Q_EMIT preparingSignupChanged();
}

void EmbeddedAWSBrowserSession::setEmailVerificationReady(bool value) {
    if (emailVerificationReady_ == value) return;
    emailVerificationReady_ = value;
    Q_EMIT emailVerificationReadyChanged();
}

void EmbeddedAWSBrowserSession::setLoading(bool value) {
    if (loading_ == value) return;
    loading_ = value;
    Q_EMIT loadingChanged();
}

void EmbeddedAWSBrowserSession::setLoadProgress(double value) {
    if (loadProgress_ == value) return;
    loadProgress_ = value;
    Q_EMIT loadProgressChanged();
}

}  // namespace kelvo
