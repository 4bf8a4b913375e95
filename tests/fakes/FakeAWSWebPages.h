// The AWS web pages the sign-in browser visits besides the OAuth endpoints: the account sign-up
// page ("/signup") on the sign-up origin's host, with its e-mail and account-name fields, the
// "Verify email address" button and the e-mail verification step it leads to, and any other
// page a test puts there. One https server; records every request.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <memory>

#include "tests/fakes/HttpsServer.h"

namespace kelvo::fakes {

class ConnectProxy;

class FakeAWSWebPages : public QObject {
    Q_OBJECT
public:
    // How the sign-up page behaves.
    enum class Signup {
        form,          // empty fields; the button is enabled once both hold valid values
        stuck,         // the button never becomes enabled
        verification,  // the page already shows the verification step
        typedByHand,   // the e-mail field already holds another address
    };

    static constexpr const char* defaultHost = "signin.aws.amazon.com";

    FakeAWSWebPages(const QSslConfiguration& tls, const Clock& clock, QString host = defaultHost,
                    QObject* parent = nullptr);

    bool listen();
    void routeThrough(ConnectProxy& proxy);
    QString origin() const { return "https://" + host_; }

    void setSignup(Signup mode) { signup_ = mode; }
    // A page at a path (without the query): status 200, text/html.
    void setPage(const QString& path, const QByteArray& html) { pages_.insert(path, html); }
    // Requests for this path are redirected (302) to `location`.
    void setRedirect(const QString& path, const QByteArray& location) { redirects_.insert(path, location); }
    // Requests for this path get no answer until the connection closes.
    void hold(const QString& path) { held_.append(path); }

    // Every request, in order.
    const QList<RecordedRequest>& requests() const { return requests_; }
    // The bodies posted by the sign-up page's button: {"email", "accountName"} as JSON text.
    QList<QByteArray> verificationRequests() const;

private:
    void handle(std::shared_ptr<HttpExchange> exchange);
    QByteArray signupPage() const;

    HttpsServer server_;
    QString host_;
    Signup signup_ = Signup::form;
    QHash<QString, QByteArray> pages_;
    QHash<QString, QByteArray> redirects_;
    QList<QString> held_;
    QList<std::shared_ptr<HttpExchange>> parked_;
    QList<RecordedRequest> requests_;
};

}  // namespace kelvo::fakes
