#include "tests/fakes/TestPki.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <stdexcept>

namespace kelvo::fakes {

namespace {

// File names inside a directory made by scripts/test-pki.
const char* const kCa = "ca.crt";
const char* const kHttpsCert = "https.crt";
const char* const kHttpsKey = "https.key";
const char* const kClientCert = "client.crt";
const char* const kClientKey = "client.key";
const char* const kTlsCrypt = "tc.key";

QByteArray readFile(const QString& dir, const char* name) {
    QFile file(QDir(dir).filePath(QString::fromLatin1(name)));
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("test PKI file missing: " + file.fileName().toStdString());
    }
    return file.readAll();
}

}  // namespace

QString TestPki::sourceDirectory() {
    const auto fromEnvironment = qEnvironmentVariable("KELVO_SOURCE_DIR");
    if (!fromEnvironment.isEmpty()) return fromEnvironment;
    // Without ctest's environment: walk up from the working directory to the repository root.
    QDir dir = QDir::current();
    do {
        if (QFileInfo::exists(dir.filePath(QStringLiteral("scripts/test-pki")))) return dir.absolutePath();
    } while (dir.cdUp());
    return QDir::currentPath();
}

TestPki TestPki::create(const QString& dir, const QStringList& httpsHosts, const QStringList& options) {
    QDir().mkpath(dir);
    QStringList arguments{dir};
    for (const auto& host : httpsHosts) arguments << QStringLiteral("--https-name") << host;
    arguments << options;
    QProcess script;
    script.setProcessChannelMode(QProcess::MergedChannels);
    const QString program = QDir(sourceDirectory()).filePath(QStringLiteral("scripts/test-pki"));
    script.start(program, arguments);
    if (!script.waitForFinished(120'000) || script.exitStatus() != QProcess::NormalExit || script.exitCode() != 0) {
        throw std::runtime_error("scripts/test-pki failed (" + program.toStdString() +
                                 "): " + script.errorString().toStdString() + ": " + script.readAll().toStdString());
    }
    return load(dir);
}

TestPki TestPki::load(const QString& dir) {
    TestPki pki;
    pki.directory_ = dir;
    const auto ca = QSslCertificate::fromData(readFile(dir, kCa), QSsl::Pem);
    const auto https = QSslCertificate::fromData(readFile(dir, kHttpsCert), QSsl::Pem);
    if (ca.isEmpty() || https.isEmpty()) throw std::runtime_error("test PKI certificates do not load");
    pki.ca_ = ca.first();
    pki.httpsCert_ = https.first();
    pki.httpsKey_ = QSslKey(readFile(dir, kHttpsKey), QSsl::Ec, QSsl::Pem);
    if (pki.httpsKey_.isNull()) pki.httpsKey_ = QSslKey(readFile(dir, kHttpsKey), QSsl::Rsa, QSsl::Pem);
    if (pki.httpsKey_.isNull()) throw std::runtime_error("test PKI https key does not load");
    pki.credentials_.ca = readFile(dir, kCa);
    pki.credentials_.cert = readFile(dir, kClientCert);
    pki.credentials_.key = readFile(dir, kClientKey);
    pki.credentials_.tlsCrypt = readFile(dir, kTlsCrypt);
    return pki;
}

QString TestPki::caPath() const {
    return QDir(directory_).filePath(QString::fromLatin1(kCa));
}

QSslConfiguration TestPki::serverConfiguration() const {
    auto tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain({httpsCert_, ca_});
    tls.setPrivateKey(httpsKey_);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    return tls;
}

QSslConfiguration TestPki::clientConfiguration() const {
    auto tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({ca_});
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    return tls;
}

CredentialMaterial TestPki::credentials() const {
    return credentials_;
}

}  // namespace kelvo::fakes
