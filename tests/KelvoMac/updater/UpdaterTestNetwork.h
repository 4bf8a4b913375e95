// The updater tests' network: one test PKI for the hosts the updater talks to and the CONNECT
// proxy that routes their real-looking names to local servers on 127.0.0.1.
#pragma once

#include <QSslConfiguration>
#include <QTemporaryDir>
#include <stdexcept>

#include "tests/fakes/ConnectProxy.h"
#include "tests/fakes/TestPki.h"

namespace kelvo::updatertest {

inline const QString setupHost = QStringLiteral("setup.brindlevpn.test");
inline const QString bucketHost = QStringLiteral("brindlevpn-releases.s3.us-west-2.amazonaws.com");
inline const QString apiHost = QStringLiteral("abc123defg.execute-api.us-west-2.amazonaws.com");

inline fakes::TestPki& pki() {
    static QTemporaryDir* dir = new QTemporaryDir();
    static fakes::TestPki* instance = new fakes::TestPki(
        fakes::TestPki::create(dir->path(), {setupHost, QStringLiteral("*.s3.us-west-2.amazonaws.com"), apiHost},
                               {QStringLiteral("--keyalg"), QStringLiteral("ec")}));
    return *instance;
}

// Made once; the process's proxy settings and default trust point at it from then on.
inline fakes::ConnectProxy& proxy() {
    static fakes::ConnectProxy* instance = [] {
        auto* p = new fakes::ConnectProxy();
        if (!p->listen()) throw std::runtime_error("The proxy cannot listen.");
        const auto address = p->url().toUtf8();
        qputenv("http_proxy", address);
        qputenv("https_proxy", address);
        qputenv("no_proxy", "127.0.0.1,localhost");
        QSslConfiguration::setDefaultConfiguration(pki().clientConfiguration());
        return p;
    }();
    return *instance;
}

}  // namespace kelvo::updatertest
