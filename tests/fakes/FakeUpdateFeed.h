// The application's update server: the feed of releases and the packages it offers, on one
// https host ("updates.brindlevpn.org" by default). It signs each published package with its own
// Ed25519 key, as the release process does, and serves what the test published: also broken
// offers (a wrong length, a signature of other bytes) and feeds that are not feeds.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <memory>

#include "tests/fakes/RecordedRequest.h"

class QSslConfiguration;

namespace kelvo {
class Clock;
}

namespace kelvo::fakes {

class ConnectProxy;
class HttpsServer;

class FakeUpdateFeed : public QObject {
    Q_OBJECT

public:
    struct Release {
        QString version;  // "1.2.0"
        QString build;    // "57"; empty for none
        QByteArray package;
        QString fileName = QStringLiteral("brindlevpn_update_amd64.deb");
        // Broken offers: the feed's length differs from the bytes served; the signature covers
        // other bytes; the enclosure points elsewhere.
        qint64 lengthDelta = 0;
        bool signOtherBytes = false;
        QString urlOverride;
    };

    FakeUpdateFeed(const QSslConfiguration& tls, const Clock& clock,
                   QString host = QStringLiteral("updates.brindlevpn.org"),
                   QString feedPath = QStringLiteral("/linux/appcast.xml"));
    ~FakeUpdateFeed() override;

    bool listen();
    quint16 port() const;
    void routeThrough(ConnectProxy& proxy) const;

    QString feedURL() const;                         // https://host/linux/appcast.xml
    QByteArray publicKey() const;                    // raw 32 bytes
    QString publicKeyBase64() const;                 // for the Bundle
    QByteArray sign(const QByteArray& bytes) const;  // raw 64-byte signature

    // Adds a release to the feed and serves its package under /downloads/<fileName>.
    void publish(const Release& release);
    // Serves this body as the feed instead of the one made from the releases.
    void setFeedBody(QByteArray body) { feedOverride_ = std::move(body); }
    void setFeedStatus(int status) { feedStatus_ = status; }

    QList<RecordedRequest> requests() const { return requests_; }
    int downloadCount() const;

private:
    QByteArray feedDocument() const;

    std::unique_ptr<HttpsServer> server_;
    QString host_;
    QString feedPath_;
    struct KeyPair;
    std::unique_ptr<KeyPair> key_;
    QList<Release> releases_;
    QMap<QByteArray, QByteArray> packages_;  // path -> bytes
    std::optional<QByteArray> feedOverride_;
    int feedStatus_ = 200;
    QList<RecordedRequest> requests_;
};

}  // namespace kelvo::fakes
