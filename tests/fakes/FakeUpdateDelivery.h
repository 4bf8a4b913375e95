// The setup service's update delivery ("api/update-delivery") and the release storage it points
// into, on one https server reached by real-looking names through the CONNECT proxy. It signs
// each published release's manifest with its own Ed25519 key, as the release process does, hands
// out presigned template links that expire, and checks a link's signature and expiry before it
// serves the template. A release can be published broken in the ways a test needs.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/BackendUpdateTarget.h"
#include "tests/fakes/RecordedRequest.h"

class QSslConfiguration;

namespace kelvo {
class Clock;
}

namespace kelvo::fakes {

class ConnectProxy;
class HttpsServer;

class FakeUpdateDelivery : public QObject {
    Q_OBJECT

public:
    struct Release {
        std::string version;  // "1.4.0"
        std::string sha256;   // of the release package; 64 hex digits
        QByteArray installerTemplate;
        std::vector<std::string> upgradeFrom;
        std::optional<std::map<std::string, std::string>> bootstrapFrom;
        bool requiresServerRebuild = false;

        // Broken deliveries: the payload text signed instead of the release's own; the manifest
        // signed by another key; other template bytes served than the ones the release names;
        // the template answered with this status; links valid for this many seconds.
        std::optional<QByteArray> payloadOverride;
        bool signWithOtherKey = false;
        std::optional<QByteArray> servedTemplate;
        int templateStatus = 200;
        double lifetime = 900;
        std::optional<QString> templateURL;  // handed out instead of the presigned link
    };

    FakeUpdateDelivery(const QSslConfiguration& tls, const Clock& clock,
                       QString setupHost = QStringLiteral("setup.brindlevpn.org"),
                       QString bucketHost = QStringLiteral("brindlevpn-releases.s3.us-west-2.amazonaws.com"));
    ~FakeUpdateDelivery() override;

    bool listen();
    void routeThrough(ConnectProxy& proxy) const;

    // The release's public key in base64url without padding, as a backend policy writes it.
    std::string publicKey() const;
    void publish(const Release& release);
    // The policy's target for a published release: its digests, the fake's key.
    BackendUpdateTarget target(const std::string& version) const;

    QString bucketHost() const { return bucketHost_; }
    QList<RecordedRequest> requests() const { return requests_; }
    int templateDownloads() const { return templateDownloads_; }

private:
    void answerDelivery(const RecordedRequest& request, const std::function<void(int, QByteArray)>& respond);
    QByteArray signature(const QByteArray& bytes, bool otherKey) const;
    QByteArray linkSignature(const QByteArray& path, const QByteArray& expires) const;

    std::unique_ptr<HttpsServer> server_;
    const Clock& clock_;
    QString setupHost_;
    QString bucketHost_;
    struct Keys;
    std::unique_ptr<Keys> keys_;
    std::map<std::string, Release> releases_;
    QList<RecordedRequest> requests_;
    int templateDownloads_ = 0;
};

}  // namespace kelvo::fakes
