// The project's test PKI (made by scripts/test-pki) as the fakes and tests use it: the test CA,
// an https certificate for the fakes' host names, and the OpenVPN client certificate, key and
// tls-crypt key that the fake backend hands out as session credentials.
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QStringList>

#include "tests/fakes/FakeInstallation.h"

namespace kelvo::fakes {

class TestPki {
public:
    // Runs scripts/test-pki (found through KELVO_SOURCE_DIR, else above the working directory)
    // into dir with an https certificate for the given host names (wildcards allowed) and any
    // further options of the script ("--keyalg", "ec"), and loads the result. Throws
    // std::runtime_error when the script fails or a file is missing.
    static TestPki create(const QString& dir, const QStringList& httpsHosts, const QStringList& options = {});
    // Loads a PKI directory the script made earlier.
    static TestPki load(const QString& dir);

    const QString& directory() const { return directory_; }
    QString caPath() const;
    const QSslCertificate& ca() const { return ca_; }

    // TLS of a fake server: the https certificate (with the CA in its chain) and its key.
    QSslConfiguration serverConfiguration() const;
    // TLS of a test's own client: trusts the test CA and nothing else.
    QSslConfiguration clientConfiguration() const;
    // The OpenVPN client material the test OpenVPN server accepts.
    CredentialMaterial credentials() const;

    // The directory of the project's sources, for tests that run its scripts.
    static QString sourceDirectory();

private:
    QString directory_;
    QSslCertificate ca_;
    QSslCertificate httpsCert_;
    QSslKey httpsKey_;
    CredentialMaterial credentials_;
};

}  // namespace kelvo::fakes
