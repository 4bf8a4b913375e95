// The in-app browser of one AWS sign-in or sign-up, on QtWebEngine. It owns its web view and an
// off-the-record profile of its own (no cookies, cache or site storage survive it or are shared
// with another session), decides which navigations may load, catches the redirect to the
// loopback callback address and hands that URL to its owner instead of loading it, turns load
// problems into one message for the person, and mirrors the page's host, loading state and
// progress into notifying properties for the window. Main thread only.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <memory>
#include <optional>

#include "KelvoMac/aws/AWSBrowserSession.h"
#include "Platform/app/SleepScheduler.h"
#include "Platform/app/TaskHandle.h"

class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace kelvo {

class SignInWebPage;

class EmbeddedAWSBrowserSession final : public QObject,
                                        public AWSBrowserSession,
                                        public std::enable_shared_from_this<EmbeddedAWSBrowserSession> {
    Q_OBJECT
    Q_PROPERTY(bool preparingSignup READ preparingSignup NOTIFY preparingSignupChanged)
    Q_PROPERTY(bool emailVerificationReady READ emailVerificationReady NOTIFY emailVerificationReadyChanged)
    Q_PROPERTY(QString domain READ domain NOTIFY domainChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(double loadProgress READ loadProgress NOTIFY loadProgressChanged)
    Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY canGoBackChanged)
    Q_PROPERTY(bool started READ started NOTIFY startedChanged)
    Q_PROPERTY(bool creatingAccount READ creatingAccount NOTIFY creatingAccountChanged)

public:
    enum class NavigationTarget { page, callback, blocked };

    static constexpr auto kLoadLimit = std::chrono::seconds(30);
    static constexpr auto kBlankPageDelay = std::chrono::seconds(15);
    static constexpr int kSignupAttempts = 40;
    static constexpr auto kSignupPause = std::chrono::milliseconds(250);

    static constexpr const char* kLoadFailed = "The page couldn’t load. Check your connection and try reloading.";
    static constexpr const char* kInterrupted = "The browser was interrupted. Reload to continue.";
    static constexpr const char* kBlocked =
        "This link cannot open inside the app. Stay on this page or go back to continue.";
    static constexpr const char* kSlowLoad = "AWS is taking longer than expected to load. Try again.";
    static constexpr const char* kEmptyPage = "AWS returned an empty page. Try again.";
    static constexpr const char* kSignupGaveUp = "Continue on the AWS page to finish email verification.";
    static constexpr const char* blankPageProbeScript =
        "document.body != null && document.body.innerText.trim().length === 0 && "
        "!document.querySelector('input, iframe, canvas')";

    // Details that fail AWSSignupDetails::isValid are dropped. Nothing loads until start().
    explicit EmbeddedAWSBrowserSession(Arguments arguments, SleepScheduler& scheduler = SleepScheduler::system());
    ~EmbeddedAWSBrowserSession() override;

    // A factory for the sign-in that makes sessions of this kind on the given scheduler (the
    // system's when none is given).
    static Factory factory(SleepScheduler* scheduler = nullptr);

    QUuid id() const override { return id_; }
    void start(bool createAccount) override;
    void cancel() override;
    void stop() override;

    NavigationTarget classify(const QUrl& url) const;
    void prepareSignup(AWSSignupDetails details);

    // The address of the AWS sign-up page: the sign-up origin with "/signup?request_type=register".
    static QUrl signupPageURL();

    QWebEngineView* webView() const { return webView_; }
    const QUrl& authorizationURL() const { return authorizationURL_; }
    std::uint16_t callbackPort() const { return callbackPort_; }
    bool startsWithSignup() const { return startsWithSignup_; }
    const std::optional<AWSSignupDetails>& signupDetails() const { return signupDetails_; }
    const TaskHandle<>& preparation() const { return preparation_; }

    bool preparingSignup() const { return preparingSignup_; }
    bool emailVerificationReady() const { return emailVerificationReady_; }
    const QString& domain() const { return domain_; }
    bool loading() const { return loading_; }
    double loadProgress() const { return loadProgress_; }
    bool canGoBack() const { return canGoBack_; }
    const std::optional<QString>& error() const { return error_; }
    bool started() const { return started_; }
    bool creatingAccount() const { return creatingAccount_; }
    bool hasCompletion() const { return static_cast<bool>(completion_); }

    // The window's "Try again" clears the message through this.
    void setError(std::optional<QString> error);

Q_SIGNALS:
    void preparingSignupChanged();
    void emailVerificationReadyChanged();
    void domainChanged();
    void loadingChanged();
    void loadProgressChanged();
    void canGoBackChanged();
    void errorChanged();
    void startedChanged();
    void creatingAccountChanged();

private:
    friend class SignInWebPage;

    // The web page's callbacks.
    bool decideNavigation(const QUrl& url, bool isMainFrame);
    void requestNewWindow(const QUrl& url);
    void navigationStarted();
    void navigationFinished();
    void navigationFailed(bool cancelled);
    void contentProcessEnded();
    void refreshLocation();
    QWebEnginePage* page() const;

    void setPreparingSignup(bool value);
    void setEmailVerificationReady(bool value);
    void setLoading(bool value);
    void setLoadProgress(double value);
    void replaceLoadWatchdog(TaskHandle<> task);

    static QCoro::Task<> watchLoad(QPointer<EmbeddedAWSBrowserSession> self, SleepScheduler& scheduler,
                                   CancellationToken token);
    static QCoro::Task<> probeBlankPage(QPointer<EmbeddedAWSBrowserSession> self, SleepScheduler& scheduler,
                                        CancellationToken token);
    static QCoro::Task<> runSignupPreparation(QPointer<EmbeddedAWSBrowserSession> self, SleepScheduler& scheduler,
                                              AWSSignupDetails details, CancellationToken token);

    QUuid id_ = QUuid::createUuid();
    SleepScheduler& scheduler_;
    QWebEngineProfile* profile_ = nullptr;
    QWebEngineView* webView_ = nullptr;
    SignInWebPage* page_ = nullptr;
    QUrl authorizationURL_;
    std::uint16_t callbackPort_ = 0;
    bool startsWithSignup_ = false;
    std::optional<AWSSignupDetails> signupDetails_;
    TaskHandle<> preparation_;
    TaskHandle<> loadWatchdog_;
    bool preparingSignup_ = false;
    bool emailVerificationReady_ = false;
    QString domain_;
    bool loading_ = false;
    double loadProgress_ = 0;
    bool canGoBack_ = false;
    std::optional<QString> error_;
    bool started_ = false;
    bool creatingAccount_ = false;
    AWSBrowserSession::Completion completion_;
    bool stopped_ = false;
    QList<QUrl> refused_;  // main-frame navigations refused whose reported start is still to come
};

}  // namespace kelvo
