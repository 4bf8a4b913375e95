#include "tests/KelvoMac/aws/ScriptedBrowserSession.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <stdexcept>

#include "Platform/core/URL.h"

namespace kelvo::awstest {

ScriptedBrowserSession::ScriptedBrowserSession(Arguments arguments, bool followsPages)
    : arguments_(std::move(arguments)), followsPages_(followsPages) {
    if (arguments_.signupDetails && !arguments_.signupDetails->isValid()) arguments_.signupDetails.reset();
    network_.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QObject::connect(&network_, &QNetworkAccessManager::finished, &network_,
                     [this](QNetworkReply* reply) { finished(reply); });
}

ScriptedBrowserSession::~ScriptedBrowserSession() {
    if (auto* reply = loading_.data()) reply->abort();
}

void ScriptedBrowserSession::start(bool createAccount) {
    started_ = true;
    navigate(createAccount ? QStringLiteral("https://signin.aws.amazon.com/signup?request_type=register")
                           : QString::fromStdString(arguments_.authorizationURL));
}

void ScriptedBrowserSession::cancel() {
    auto completion = std::move(arguments_.completion);
    arguments_.completion = nullptr;
    if (completion) completion(std::nullopt);
}

void ScriptedBrowserSession::stop() {
    stopped_ = true;
    arguments_.completion = nullptr;
    if (auto* reply = loading_.data()) reply->abort();
}

ScriptedBrowserSession::Target ScriptedBrowserSession::classify(const QString& url) const {
    const auto parsed = URL::parse(url.toStdString());
    if (!parsed || parsed->user() || parsed->password()) return Target::Blocked;
    if (parsed->scheme() == "http" && parsed->host() == "127.0.0.1" && parsed->port() == arguments_.callbackPort &&
        parsed->path() == "/oauth/callback" && !parsed->fragment())
        return Target::Callback;
    if (parsed->scheme() == "https" && parsed->host() && !parsed->host()->empty()) return Target::Page;
    return Target::Blocked;
}

void ScriptedBrowserSession::navigate(const QString& url) {
    if (stopped_) return;
    visited_.append(url);
    switch (classify(url)) {
        case Target::Callback: {
            auto completion = std::move(arguments_.completion);
            arguments_.completion = nullptr;
            if (completion) completion(url.toStdString());
            return;
        }
        case Target::Blocked: blocked_.append(url); return;
        case Target::Page:
            if (!followsPages_) return;
            if (auto* reply = loading_.data()) reply->abort();
            loading_ = network_.get(QNetworkRequest(QUrl(url, QUrl::StrictMode)));
            return;
    }
}

void ScriptedBrowserSession::finished(QNetworkReply* reply) {
    reply->deleteLater();
    if (stopped_ || reply->error() == QNetworkReply::OperationCanceledError) return;
    const auto status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const auto location = reply->rawHeader("Location");
    if (status >= 300 && status < 400 && !location.isEmpty()) {
        // A browser resolves the redirect against the page and navigates the main frame there.
        navigate(reply->url().resolved(QUrl::fromEncoded(location)).toString(QUrl::FullyEncoded));
        return;
    }
    loaded_.append(reply->url().toString(QUrl::FullyEncoded));
}

ScriptedBrowserSession& ScriptedBrowserSession::lastOf(const Last& last) {
    if (!last || !*last) throw std::runtime_error("No sign-in browser was made.");
    return **last;
}

AWSBrowserSession::Factory ScriptedBrowserSession::factory(Last last, bool followsPages) {
    return [last, followsPages](Arguments arguments) -> std::shared_ptr<AWSBrowserSession> {
        auto session = std::make_shared<ScriptedBrowserSession>(std::move(arguments), followsPages);
        *last = session;
        return session;
    };
}

}  // namespace kelvo::awstest
