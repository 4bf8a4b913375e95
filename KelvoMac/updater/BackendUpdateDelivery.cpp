#include "KelvoMac/updater/BackendUpdateDelivery.h"

#include <QByteArrayView>
#include <QStringDecoder>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "KelvoCore/BackendUpdateTarget.h"
#include "KelvoMac/aws/InstallTransport.h"
#include "Platform/app/HttpClient.h"
#include "Platform/core/Bundle.h"
#include "Platform/core/Clock.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"
#include "Platform/core/URL.h"

namespace kelvo {

namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void failVerification() {
    throw KelvoError(BackendUpdateDelivery::verificationFailed);
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The setup origin: https with a host and nothing else, not even a "/" path.
std::optional<URL> setupOrigin() {
    const auto text = Bundle::main().string("KelvoSetupOrigin").value_or("");
    auto url = URL::parse(text);
    if (!url || url->scheme() != "https" || !url->host() || url->host()->empty() || url->user() || url->password() ||
        url->port() || url->query() || url->fragment() || !url->percentEncodedPath().empty())
        return std::nullopt;
    return url;
}

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool stringEquals(const Json& payload, const char* key, const std::string& expected) {
    const Json* value = member(payload, key);
    return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

bool numberIsOne(const Json& payload, const char* key) {
    const Json* value = member(payload, key);
    return value && value->is_number() && value->get<double>() == 1.0;
}

// A string-to-string map; anything else counts as empty.
std::map<std::string, std::string> stringMap(const Json* value) {
    std::map<std::string, std::string> result;
    if (!value || !value->is_object()) return result;
    for (const auto& [key, item] : value->items()) {
        if (!item.is_string()) return {};
        result[key] = item.get<std::string>();
    }
    return result;
}

bool payloadDescribes(const Json& payload, const BackendUpdateTarget& target) {
    if (!stringEquals(payload, "version", target.version) || !stringEquals(payload, "sha256", target.sha256) ||
        !stringEquals(payload, "installerSha256", target.installerSha256) || !numberIsOne(payload, "schemaVersion") ||
        !numberIsOne(payload, "protocolVersion") || !numberIsOne(payload, "dataSchemaVersion") ||
        !stringEquals(payload, "architecture", "single-stack-v1"))
        return false;

    const Json* upgradeFrom = member(payload, "upgradeFrom");
    if (!upgradeFrom || !upgradeFrom->is_array() || upgradeFrom->size() != target.upgradeFrom.size()) return false;
    for (std::size_t i = 0; i < target.upgradeFrom.size(); ++i) {
        const Json& item = (*upgradeFrom)[i];
        if (!item.is_string() || item.get_ref<const std::string&>() != target.upgradeFrom[i]) return false;
    }

    const auto expectedBootstrap = target.bootstrapFrom.value_or(std::map<std::string, std::string>{});
    if (stringMap(member(payload, "bootstrapFrom")) != expectedBootstrap) return false;

    const Json* rebuild = member(payload, "requiresServerRebuild");
    return rebuild && rebuild->is_boolean() && rebuild->get<bool>() == target.requiresServerRebuild;
}

bool isValidUTF8(ByteView bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    [[maybe_unused]] const QString text =
        decoder.decode(QByteArrayView(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
    return !decoder.hasError();
}

}  // namespace

std::string releaseStorageHostSuffix() {
    const auto value = Bundle::main().string(releaseStorageHostSuffixKey);
    return value && !value->empty() ? *value : ".s3.us-west-2.amazonaws.com";
}

bool isReleaseStorageURL(const std::string& text) {
    const auto url = URL::parse(text);
    if (!url || url->scheme() != "https") return false;
    const auto host = url->host();
    const auto suffix = releaseStorageHostSuffix();
    // The first label names the bucket, so something must come before the suffix.
    if (!host || host->size() <= suffix.size() || !endsWith(*host, suffix)) return false;
    return !url->user() && !url->password() && !url->port() && !url->fragment();
}

BackendUpdateDelivery BackendUpdateDelivery::verify(const Json& response, ByteView templateBytes,
                                                    const BackendUpdateTarget& target, double now) {
    const Json* manifest = member(response, "manifest");
    const Json* signedPart = manifest ? member(*manifest, "signed") : nullptr;
    if (!signedPart || !signedPart->is_object()) failVerification();
    for (const auto& item : signedPart->items())
        if (!item.value().is_string()) failVerification();
    const auto text = [&](const char* key) {
        const Json* value = member(*signedPart, key);
        return value ? value->get<std::string>() : std::string();
    };
    const auto payload = crypto::fromBase64(text("payload"));
    const auto signature = crypto::fromBase64(text("signature"));
    if (!payload || !signature) failVerification();

    // The target writes the key in base64url without padding; exactly one "=" completes it.
    std::string keyText = target.publicKey;
    for (char& c : keyText) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    keyText += '=';
    const auto key = crypto::fromBase64(keyText);
    if (!key || key->size() != 32) failVerification();
    if (!crypto::ed25519Verify(*key, *signature, *payload)) failVerification();

    const Json fields = json::parse(toString(*payload));  // its own error when not JSON
    if (!fields.is_object() || !payloadDescribes(fields, target)) failVerification();

    if (crypto::sha256Hex(templateBytes) != target.installerSha256) failVerification();
    if (!isValidUTF8(templateBytes)) failVerification();

    const Json* releaseURL = member(response, "releaseURL");
    if (!releaseURL || !releaseURL->is_string() || !isReleaseStorageURL(releaseURL->get<std::string>()))
        failVerification();
    const Json* expiresAt = member(response, "expiresAt");
    if (!expiresAt || !expiresAt->is_number() || !(expiresAt->get<double>() > now + minimumLifetime))
        failVerification();

    return {toString(templateBytes), releaseURL->get<std::string>(), expiresAt->get<double>()};
}

QCoro::Task<BackendUpdateDelivery> BackendUpdateDelivery::fetch(BackendUpdateTarget target, CancellationToken token) {
    static const HttpClient download;
    co_return co_await fetch(std::move(target), InstallTransport::shared(), download, Clock::system(),
                             std::move(token));
}

QCoro::Task<BackendUpdateDelivery> BackendUpdateDelivery::fetch(BackendUpdateTarget target,
                                                                const InstallTransport& transport,
                                                                const HttpClient& download, const Clock& clock,
                                                                CancellationToken token) {
    const auto origin = setupOrigin();
    if (!origin) throw KelvoError("Update delivery is not configured.");

    Json body = Json::object();
    body["version"] = target.version;
    body["sha256"] = target.sha256;
    const SetupReply reply = co_await transport.sendSetupRequest(origin->appendingPathComponent("api/update-delivery"),
                                                                 std::move(body), std::nullopt, {}, false, token);

    const Json* templateURL = member(reply.object, "templateURL");
    if (!templateURL || !templateURL->is_string() || !isReleaseStorageURL(templateURL->get<std::string>()))
        throw KelvoError("Invalid update download.");

    HttpRequest request;
    request.url = templateURL->get<std::string>();
    request.timeout = std::chrono::seconds(30);
    const auto stream = co_await download.open(std::move(request), token);
    if (stream->status() != 200) throw KelvoError("Couldn’t download the update.");

    Bytes buffer;
    // Reading one byte beyond the cap is enough to know the template is too large.
    while (auto piece = co_await stream->read(token, maxTemplateBytes + 1 - buffer.size())) {
        buffer.insert(buffer.end(), piece->begin(), piece->end());
        if (buffer.size() > maxTemplateBytes) {
            stream->abort();
            throw KelvoError("Update template is too large.");
        }
    }
    co_return verify(reply.object, buffer, target, clock.now());
}

}  // namespace kelvo
