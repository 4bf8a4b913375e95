#include "tests/fakes/TestNetwork.h"

#include <QSslConfiguration>
#include <QTemporaryDir>
#include <list>
#include <stdexcept>

#include "tests/fakes/ConnectProxy.h"
#include "tests/fakes/TestPki.h"

namespace kelvo::fakes {

void routeProcessThrough(const ConnectProxy& proxy, const TestPki& pki) {
    const auto url = proxy.url().toUtf8();
    qputenv("http_proxy", url);
    qputenv("https_proxy", url);
    qputenv("no_proxy", "127.0.0.1,localhost");
    QSslConfiguration::setDefaultConfiguration(pki.clientConfiguration());
}

TestPki* makeKeptPki(const QStringList& hosts) {
    // The folders stay while the process runs and are removed when it exits.
    static std::list<QTemporaryDir> folders;
    auto* dir = &folders.emplace_back();
    return new TestPki(TestPki::create(dir->path(), hosts, {QStringLiteral("--keyalg"), QStringLiteral("ec")}));
}

ConnectProxy* makeKeptProxy(const TestPki& pki) {
    auto* proxy = new ConnectProxy();
    if (!proxy->listen()) throw std::runtime_error("The proxy cannot listen.");
    routeProcessThrough(*proxy, pki);
    return proxy;
}

}  // namespace kelvo::fakes
