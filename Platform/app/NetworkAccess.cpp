#include "Platform/app/NetworkAccess.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxyFactory>
#include <QNetworkRequest>

namespace kelvo::NetworkAccess {

namespace {
// Keeps no cookie: requests never carry one and replies never leave one behind.
class NoCookies final : public QNetworkCookieJar {
public:
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};
}  // namespace

void useSystemProxy() {
    QNetworkProxyFactory::setUseSystemConfiguration(true);
}

QNetworkAccessManager& shared() {
    // Never destroyed: replies may still refer to it while the process ends.
    static QNetworkAccessManager* manager = [] {
        useSystemProxy();
        auto* m = new QNetworkAccessManager();
        m->setCookieJar(new NoCookies);
        m->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        m->setTransferTimeout(0);
        m->setAutoDeleteReplies(false);
        return m;
    }();
    return *manager;
}

}  // namespace kelvo::NetworkAccess
