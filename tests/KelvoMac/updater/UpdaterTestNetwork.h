// The updater tests' network: one test PKI for the hosts the updater talks to and the CONNECT
// proxy that routes their real-looking names to local servers on 127.0.0.1.
#pragma once

#include <QSslConfiguration>
#include <QTemporaryDir>
#include <stdexcept>

#include "tests/fakes/ConnectProxy.h"
#include "tests/fakes/TestNetwork.h"
#include "tests/fakes/TestPki.h"

namespace kelvo::updatertest {

inline const QString setupHost = QStringLiteral("setup.brindlevpn.test");
inline const QString bucketHost = QStringLiteral("brindlevpn-releases.s3.us-west-2.amazonaws.com");
inline const QString apiHost = QStringLiteral("abc123defg.execute-api.us-west-2.amazonaws.com");

inline fakes::TestPki& pki() {
    static fakes::TestPki* instance =
        fakes::makeKeptPki({setupHost, QStringLiteral("*.s3.us-west-2.amazonaws.com"), apiHost});
    return *instance;
}

// Made once; the process's proxy settings and default trust point at it from then on.
inline fakes::ConnectProxy& proxy() {
    static fakes::ConnectProxy* instance = fakes::makeKeptProxy(pki());
    return *instance;
}

}  // namespace kelvo::updatertest
