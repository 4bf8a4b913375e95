#include "tests/fakes/FakeUpdateFeed.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "tests/fakes/ConnectProxy.h"
#include "tests/fakes/HttpsServer.h"

namespace kelvo::fakes {

struct FakeUpdateFeed::KeyPair {
    EVP_PKEY* key = nullptr;
    ~KeyPair() { EVP_PKEY_free(key); }
};

FakeUpdateFeed::FakeUpdateFeed(const QSslConfiguration& tls, const Clock& clock, QString host, QString feedPath)
    : server_(std::make_unique<HttpsServer>(tls, clock)),
      host_(std::move(host)),
      feedPath_(std::move(feedPath)),
      key_(std::make_unique<KeyPair>()) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!context || EVP_PKEY_keygen_init(context) <= 0 || EVP_PKEY_keygen(context, &key_->key) <= 0) {
        EVP_PKEY_CTX_free(context);
        throw std::runtime_error("The feed's signing key could not be made.");
    }
    EVP_PKEY_CTX_free(context);

    server_->setHandler([this](std::shared_ptr<HttpExchange> exchange) {
        const RecordedRequest& request = exchange->request();
        requests_.append(request);
        const HeaderList plain{{"Content-Type", "application/octet-stream"}};
        if (request.method != "GET") return exchange->respond(405, {}, {});
        if (request.path == feedPath_.toUtf8())
            return exchange->respond(feedStatus_, {{"Content-Type", "application/rss+xml"}},
                                     feedOverride_ ? *feedOverride_ : feedDocument());
        if (packages_.contains(request.path)) return exchange->respond(200, plain, packages_.value(request.path));
        exchange->respond(404, {}, "Not Found");
    });
}

FakeUpdateFeed::~FakeUpdateFeed() = default;

bool FakeUpdateFeed::listen() {
    return server_->listen();
}
quint16 FakeUpdateFeed::port() const {
    return server_->port();
}
void FakeUpdateFeed::routeThrough(ConnectProxy& proxy) const {
    proxy.route(host_, port());
}
QString FakeUpdateFeed::feedURL() const {
    return QStringLiteral("https://") + host_ + feedPath_;
}

QByteArray FakeUpdateFeed::publicKey() const {
    QByteArray raw(32, '\0');
    std::size_t size = 32;
    EVP_PKEY_get_raw_public_key(key_->key, reinterpret_cast<unsigned char*>(raw.data()), &size);
    return raw;
}

QString FakeUpdateFeed::publicKeyBase64() const {
    return QString::fromLatin1(publicKey().toBase64());
}

QByteArray FakeUpdateFeed::sign(const QByteArray& bytes) const {
    QByteArray signature(64, '\0');
    std::size_t size = 64;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool ok = context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_->key) > 0 &&
                    EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                                   reinterpret_cast<const unsigned char*>(bytes.constData()),
                                   static_cast<std::size_t>(bytes.size())) > 0;
    EVP_MD_CTX_free(context);
    if (!ok) throw std::runtime_error("The package could not be signed.");
    return signature;
}

void FakeUpdateFeed::publish(const Release& release) {
    releases_.append(release);
    packages_.insert(QByteArrayLiteral("/downloads/") + release.fileName.toUtf8(), release.package);
}

int FakeUpdateFeed::downloadCount() const {
    int count = 0;
    for (const auto& request : requests_)
        if (request.path.startsWith("/downloads/")) ++count;
    return count;
}

QByteArray FakeUpdateFeed::feedDocument() const {
    QByteArray xml = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:brindle="https://brindlevpn.org/xml/appcast/1">
  <channel>
    <title>Brindle VPN</title>
)";
    for (const Release& r : releases_) {
        const QString url = r.urlOverride.isEmpty()
                                ? QStringLiteral("https://") + host_ + QStringLiteral("/downloads/") + r.fileName
                                : r.urlOverride;
        const QByteArray signature = sign(r.signOtherBytes ? r.package + "tampered" : r.package).toBase64();
        xml += "    <item>\n      <title>Brindle VPN " + r.version.toUtf8() + "</title>\n";
        xml += "      <brindle:version>" + r.version.toUtf8() + "</brindle:version>\n";
        if (!r.build.isEmpty()) xml += "      <brindle:build>" + r.build.toUtf8() + "</brindle:build>\n";
        xml += "      <enclosure url=\"" + url.toUtf8() + "\" length=\"" +
               QByteArray::number(r.package.size() + r.lengthDelta) +
               "\" type=\"application/vnd.debian.binary-package\" brindle:signature=\"" + signature + "\"/>\n";
        xml += "    </item>\n";
    }
    xml += "  </channel>\n</rss>\n";
    return xml;
}

}  // namespace kelvo::fakes
