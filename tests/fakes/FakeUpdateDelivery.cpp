#include "tests/fakes/FakeUpdateDelivery.h"

#include <openssl/evp.h>

#include <QUrlQuery>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Platform/core/Clock.h"
#include "Platform/core/Crypto.h"
#include "tests/fakes/ConnectProxy.h"
#include "tests/fakes/HttpsServer.h"

namespace kelvo::fakes {

namespace {

EVP_PKEY* newEd25519Key() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!context || EVP_PKEY_keygen_init(context) <= 0 || EVP_PKEY_keygen(context, &key) <= 0) {
        EVP_PKEY_CTX_free(context);
        throw std::runtime_error("The release signing key could not be made.");
    }
    EVP_PKEY_CTX_free(context);
    return key;
}

QByteArray fromStd(const std::string& text) {
    return QByteArray::fromStdString(text);
}

}  // namespace

struct FakeUpdateDelivery::Keys {
    EVP_PKEY* release = newEd25519Key();
    EVP_PKEY* other = newEd25519Key();
    // Signs the presigned template links.
    QByteArray linkSecret = fromStd(crypto::hex(crypto::randomBytes(16)));
    ~Keys() {
        EVP_PKEY_free(release);
        EVP_PKEY_free(other);
    }
};

FakeUpdateDelivery::FakeUpdateDelivery(const QSslConfiguration& tls, const Clock& clock, QString setupHost,
                                       QString bucketHost)
    : server_(std::make_unique<HttpsServer>(tls, clock)),
      clock_(clock),
      setupHost_(std::move(setupHost)),
      bucketHost_(std::move(bucketHost)),
      keys_(std::make_unique<Keys>()) {
    server_->setHandler([this](std::shared_ptr<HttpExchange> exchange) {
        const RecordedRequest& request = exchange->request();
        requests_.append(request);
        const auto respond = [exchange](int status, QByteArray body) {
            exchange->respond(status, {{"Content-Type", "application/json"}}, body);
        };
        if (request.host == setupHost_ && request.path == "/api/update-delivery")
            return answerDelivery(request, respond);
        if (request.host != bucketHost_ || request.method != "GET") return respond(404, R"({"error":"not_found"})");

        // A presigned link: its expiry and signature are checked before anything is served.
        const QUrlQuery query(QString::fromUtf8(request.query.value_or(QByteArray())));
        const QByteArray expires = query.queryItemValue(QStringLiteral("X-Amz-Expires")).toUtf8();
        const QByteArray signature = query.queryItemValue(QStringLiteral("X-Amz-Signature")).toUtf8();
        if (signature.isEmpty() || signature != linkSignature(request.path, expires) ||
            expires.toDouble() <= clock_.now())
            return exchange->respond(403, {{"Content-Type", "application/xml"}},
                                     "<Error><Code>AccessDenied</Code></Error>");
        for (const auto& [version, release] : releases_) {
            if (request.path != fromStd("/releases/" + version + "/installer.json")) continue;
            ++templateDownloads_;
            return exchange->respond(release.templateStatus, {{"Content-Type", "application/json"}},
                                     release.servedTemplate.value_or(release.installerTemplate));
        }
        exchange->respond(404, {{"Content-Type", "application/xml"}}, "<Error><Code>NoSuchKey</Code></Error>");
    });
}

FakeUpdateDelivery::~FakeUpdateDelivery() = default;

bool FakeUpdateDelivery::listen() {
    return server_->listen();
}

void FakeUpdateDelivery::routeThrough(ConnectProxy& proxy) const {
    proxy.route(setupHost_, server_->port());
    proxy.route(bucketHost_, server_->port());
}

std::string FakeUpdateDelivery::publicKey() const {
    Bytes raw(32);
    std::size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(keys_->release, raw.data(), &size);
    return crypto::base64url(raw);
}

void FakeUpdateDelivery::publish(const Release& release) {
    releases_[release.version] = release;
}

BackendUpdateTarget FakeUpdateDelivery::target(const std::string& version) const {
    const Release& release = releases_.at(version);
    BackendUpdateTarget target;
    target.version = release.version;
    target.sha256 = release.sha256;
    target.installerSha256 = crypto::sha256Hex(release.installerTemplate.toStdString());
    target.publicKey = publicKey();
    target.upgradeFrom = release.upgradeFrom;
    target.requiresServerRebuild = release.requiresServerRebuild;
    target.bootstrapFrom = release.bootstrapFrom;
    return target;
}

void FakeUpdateDelivery::answerDelivery(const RecordedRequest& request,
                                        const std::function<void(int, QByteArray)>& respond) {
    if (request.method != "POST" || !request.header("Content-Type").value_or("").startsWith("application/json"))
        return respond(400, R"({"error":"invalid_request"})");
    nlohmann::json body;
    try {
        body = nlohmann::json::parse(request.body.toStdString());
    } catch (const nlohmann::json::exception&) {
        return respond(400, R"({"error":"invalid_json"})");
    }
    if (!body.is_object() || body.size() != 2 || !body.contains("version") || !body["version"].is_string() ||
        !body.contains("sha256") || !body["sha256"].is_string())
        return respond(400, R"({"error":"invalid_request"})");
    const auto found = releases_.find(body["version"].get<std::string>());
    if (found == releases_.end() || found->second.sha256 != body["sha256"].get<std::string>())
        return respond(404, R"({"error":"unknown_release"})");
    const Release& release = found->second;

    nlohmann::ordered_json payload = {
        {"version", release.version},
        {"sha256", release.sha256},
        {"installerSha256", crypto::sha256Hex(release.installerTemplate.toStdString())},
        {"schemaVersion", 1},
        {"protocolVersion", 1},
        {"dataSchemaVersion", 1},
        {"architecture", "single-stack-v1"},
        {"upgradeFrom", release.upgradeFrom},
        {"requiresServerRebuild", release.requiresServerRebuild},
    };
    if (release.bootstrapFrom) payload["bootstrapFrom"] = *release.bootstrapFrom;
    const QByteArray payloadText = release.payloadOverride.value_or(fromStd(payload.dump()));

    const double expiresAt = clock_.now() + release.lifetime;
    const QByteArray expires = QByteArray::number(static_cast<qint64>(expiresAt));
    const QByteArray path = fromStd("/releases/" + release.version + "/installer.json");
    const QString templateURL = QStringLiteral("https://") + bucketHost_ + QString::fromUtf8(path) +
                                QStringLiteral("?X-Amz-Expires=") + QString::fromUtf8(expires) +
                                QStringLiteral("&X-Amz-Signature=") + QString::fromUtf8(linkSignature(path, expires));
    const QString releaseURL = QStringLiteral("https://") + bucketHost_ + QStringLiteral("/releases/") +
                               QString::fromStdString(release.version) + QStringLiteral("/release.zip");
    nlohmann::ordered_json reply = {
        {"templateURL", release.templateURL.value_or(templateURL).toStdString()},
        {"manifest",
         {{"signed",
           {{"payload", payloadText.toBase64().toStdString()},
            {"signature", signature(payloadText, release.signWithOtherKey).toBase64().toStdString()}}}}},
        {"releaseURL", releaseURL.toStdString()},
        {"expiresAt", expiresAt},
    };
    respond(200, fromStd(reply.dump()));
}

QByteArray FakeUpdateDelivery::signature(const QByteArray& bytes, bool otherKey) const {
    QByteArray result(64, '\0');
    std::size_t size = 64;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool ok =
        context &&
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, otherKey ? keys_->other : keys_->release) > 0 &&
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(result.data()), &size,
                       reinterpret_cast<const unsigned char*>(bytes.constData()),
                       static_cast<std::size_t>(bytes.size())) > 0;
    EVP_MD_CTX_free(context);
    if (!ok) throw std::runtime_error("The manifest could not be signed.");
    return result;
}

QByteArray FakeUpdateDelivery::linkSignature(const QByteArray& path, const QByteArray& expires) const {
    return fromStd(crypto::sha256Hex((keys_->linkSecret + path + expires).toStdString()));
}

}  // namespace kelvo::fakes
