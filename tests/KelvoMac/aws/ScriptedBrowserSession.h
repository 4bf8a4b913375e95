// A stand-in for the embedded sign-in browser in tests: it loads pages over the network the way a
// browser would (through the system proxy, following redirects itself), catches a navigation to
// the loopback callback address and hands it to the sign-in instead of loading it, and refuses
// addresses that are neither https pages nor the callback. Tests can also navigate it as the
// person would, close it (cancel), or only watch it.
#pragma once

#include <QNetworkAccessManager>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <memory>

#include "KelvoMac/aws/AWSBrowserSession.h"

class QNetworkReply;

namespace kelvo::awstest {

class ScriptedBrowserSession final : public AWSBrowserSession,
                                     public std::enable_shared_from_this<ScriptedBrowserSession> {
public:
    enum class Target { Page, Callback, Blocked };

    explicit ScriptedBrowserSession(Arguments arguments, bool followsPages = true);
    ~ScriptedBrowserSession() override;

    QUuid id() const override { return id_; }
    void start(bool createAccount) override;
    void cancel() override;
    void stop() override;

    // Navigates the main frame to a URL, as a click or a redirect would.
    void navigate(const QString& url);
    Target classify(const QString& url) const;

    const Arguments& arguments() const { return arguments_; }
    bool started() const { return started_; }
    bool stopped() const { return stopped_; }
    // Every URL navigated to, in order; the pages that loaded; the addresses refused.
    const QStringList& visited() const { return visited_; }
    const QStringList& loaded() const { return loaded_; }
    const QStringList& blocked() const { return blocked_; }

    // A factory that makes sessions of this kind and keeps the last one made.
    using Last = std::shared_ptr<std::shared_ptr<ScriptedBrowserSession>>;
    static Factory factory(Last last, bool followsPages = true);
    // The last session made; throws std::runtime_error when there is none.
    static ScriptedBrowserSession& lastOf(const Last& last);

private:
    void finished(QNetworkReply* reply);

    QUuid id_ = QUuid::createUuid();
    Arguments arguments_;
    bool followsPages_;
    QNetworkAccessManager network_;
    QPointer<QNetworkReply> loading_;
    bool started_ = false;
    bool stopped_ = false;
    QStringList visited_;
    QStringList loaded_;
    QStringList blocked_;
};

}  // namespace kelvo::awstest
