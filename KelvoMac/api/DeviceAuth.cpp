#include "KelvoMac/api/DeviceAuth.h"

#include <strings.h>
#include <cmath>
#include <cstdint>

#include "KelvoCore/KelvoSigning.h"
#include "KelvoCore/TextRules.h"
#include "KelvoMac/api/KeychainStore.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Errors.h"
#include "Platform/core/URL.h"

namespace kelvo {
namespace {

bool sameName(const std::string& a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> headerValue(const HttpRequest& request, std::string_view name) {
    std::optional<std::string> value;
    for (const auto& header : request.headers)
        if (sameName(header.name, name)) value = header.value;  // a later header replaces an earlier one
    return value;
}

void setHeader(HttpRequest& request, std::string name, std::string value) {
    std::erase_if(request.headers, [&](const HttpHeader& h) { return sameName(h.name, name); });
    request.headers.push_back({std::move(name), std::move(value)});
}

// A random UUID's text without hyphens, in lower case.
std::string nonce() {
    auto bytes = crypto::randomBytes(16);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    return crypto::hex(bytes);
}

KelvoError removeFailure() {
    return KelvoError("Could not remove credentials from the Keychain.");
}

bool removed(long status) {
    return status == keychain::success || status == keychain::itemNotFound;
}

bool holdsBytes(const std::string& account, const std::shared_ptr<KeychainBackend>& keychain) {
    try {
        return KeychainStore::read(account, false, keychain).has_value();
    } catch (const KelvoError&) {
        return false;
    }
}

// Bearer authorization from the token of older installations.
void applyBearer(HttpRequest& request, const std::optional<Bytes>& token) {
    if (token) {
        const auto text = toString(*token);
        if (text::utf8Repaired(text) == text) {
            setHeader(request, "Authorization", "Bearer " + text);
            return;
        }
    }
    throw KelvoError("Pair your device to connect.");
}

QCoro::Task<> authorize(HttpRequest& request, std::optional<Bytes> key, DeploymentConfiguration configuration,
                        std::string account, const Clock* clock, CancellationToken token,
                        std::shared_ptr<KeychainBackend> keychain) {
    if (!key) key = co_await KeychainStore::readAsync(account + "-signing", false, token, keychain);
    if (key && configuration.installationId) {
        DeviceAuth::signRequest(request, *key, *configuration.installationId, *clock);
        co_return;
    }
    applyBearer(request, co_await KeychainStore::readAsync(account, false, token, keychain));
}

QCoro::Task<bool> hasAny(std::string account, CancellationToken token, std::shared_ptr<KeychainBackend> keychain) {
    for (const auto& name : {account + "-signing", account}) {
        try {
            if (co_await KeychainStore::readAsync(name, false, token, keychain)) co_return true;
        } catch (const KelvoError&) {
        }
    }
    co_return false;
}

QCoro::Task<> removeAll(std::string account, CancellationToken token, std::shared_ptr<KeychainBackend> keychain) {
    for (const auto& name : {account, account + "-pending", account + "-signing"}) {
        const auto status = co_await KeychainStore::deleteItemAsync(KeychainStore::query(name, false), token, keychain);
        if (!removed(status)) throw removeFailure();
    }
}

QCoro::Task<> storeKey(std::string account, Bytes key, CancellationToken token,
                       std::shared_ptr<KeychainBackend> keychain) {
    co_await KeychainStore::saveAsync(std::move(key), account + "-signing", false, token, keychain);
    const auto status = co_await KeychainStore::deleteItemAsync(KeychainStore::query(account, false), token, keychain);
    if (!removed(status)) throw removeFailure();
}

}  // namespace

DeviceAuth::DeviceAuth(DeploymentConfiguration configuration, const Clock& clock,
                       std::shared_ptr<KeychainBackend> keychain)
    : configuration_(std::move(configuration)), clock_(&clock), keychain_(std::move(keychain)) {}

std::string DeviceAuth::credentialAccount() const {
    return "device-" + KelvoSigning::hash(configuration_.apiURL.string());
}

bool DeviceAuth::hasCredentials() const {
    return holdsBytes(signingAccount(), keychain_) || holdsBytes(credentialAccount(), keychain_);
}

QCoro::Task<bool> DeviceAuth::hasCredentialsAsync(CancellationToken token) const {
    return hasAny(credentialAccount(), std::move(token), keychain_);
}

void DeviceAuth::removeCredentials() const {
    for (const auto& name : {credentialAccount(), pendingAccount(), signingAccount()})
        if (!removed(KeychainStore::deleteItem(KeychainStore::query(name, false), keychain_))) throw removeFailure();
}

QCoro::Task<> DeviceAuth::removeCredentialsAsync(CancellationToken token) const {
    return removeAll(credentialAccount(), std::move(token), keychain_);
}

QCoro::Task<std::optional<Bytes>> DeviceAuth::signingKeyAsync(CancellationToken token) const {
    return KeychainStore::readAsync(signingAccount(), false, std::move(token), keychain_);
}

void DeviceAuth::storeSigningKey(const Bytes& key) const {
    KeychainStore::save(key, signingAccount(), false, keychain_);
    if (!removed(KeychainStore::deleteItem(KeychainStore::query(credentialAccount(), false), keychain_)))
        throw removeFailure();
}

QCoro::Task<> DeviceAuth::storeSigningKeyAsync(Bytes key, CancellationToken token) const {
    return storeKey(credentialAccount(), std::move(key), std::move(token), keychain_);
}

QCoro::Task<> DeviceAuth::authorizeRequest(HttpRequest& request, std::optional<Bytes> signingKey,
                                           CancellationToken token) const {
    return authorize(request, std::move(signingKey), configuration_, credentialAccount(), clock_, std::move(token),
                     keychain_);
}

void DeviceAuth::signRequest(HttpRequest& request, const Bytes& key, const std::string& installationId,
                             const Clock& clock) {
    const auto privateKey = crypto::P256PrivateKey::fromRaw(key);
    const auto keyId = KelvoSigning::hash(privateKey.publicKey().x963());
    const auto timestamp = std::to_string(static_cast<std::int64_t>(std::trunc(clock.now())));
    const auto freshNonce = nonce();
    const auto bodyHash = KelvoSigning::hash(request.body ? ByteView(*request.body) : ByteView());

    const auto url = URL::parse(request.url);
    const auto path = url ? url->percentEncodedPath() : std::string();
    const auto query = url ? url->percentEncodedQuery().value_or("") : std::string();
    const auto method = request.method.empty() ? std::string("GET") : request.method;
    const auto requestId = headerValue(request, "Idempotency-Key").value_or("");

    const auto message =
        KelvoSigning::requestMessage(installationId, method, path, query, bodyHash, requestId, timestamp, freshNonce);
    const auto signature = KelvoSigning::base64url(privateKey.sign(asBytes(message)));
    setHeader(request, "Authorization", "Kelvo " + keyId + "." + timestamp + "." + freshNonce + "." + signature);
    setHeader(request, "X-Kelvo-Body-SHA256", bodyHash);
}

}  // namespace kelvo
