#include "tests/fakes/RequestVerifier.h"

#include <cmath>

#include "KelvoCore/KelvoSigning.h"
#include "Platform/core/Clock.h"
#include "Platform/core/Crypto.h"

namespace kelvo::fakes {

const QString RequestVerifier::kMissing = QStringLiteral("Missing authorization.");
const QString RequestVerifier::kMalformed = QStringLiteral("Malformed authorization.");
const QString RequestVerifier::kUnknownKey = QStringLiteral("Unknown device.");
const QString RequestVerifier::kRevoked = QStringLiteral("Device access was revoked. Pair this phone again.");
const QString RequestVerifier::kBodyHash = QStringLiteral("Body hash does not match.");
const QString RequestVerifier::kStale = QStringLiteral("Request time is outside the allowed window.");
const QString RequestVerifier::kSignature = QStringLiteral("Invalid request signature.");
const QString RequestVerifier::kNonceReused = QStringLiteral("Request was already used.");
const QString RequestVerifier::kBearer = QStringLiteral("Invalid token.");

namespace {

bool allOf(const std::string& text, std::size_t size, bool (*accept)(char)) {
    if (text.size() != size) return false;
    for (char c : text) {
        if (!accept(c)) return false;
    }
    return true;
}
bool lowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}
bool base64urlChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

RequestVerifier::RequestVerifier(const Clock& clock, std::string installationId)
    : clock_(clock), installationId_(std::move(installationId)) {}

std::string RequestVerifier::addDevice(const Bytes& publicKeyX963) {
    auto keyId = KelvoSigning::hash(ByteView(publicKeyX963));
    devices_[keyId] = publicKeyX963;
    revoked_.erase(keyId);
    return keyId;
}

void RequestVerifier::revokeDevice(const std::string& keyId) {
    if (devices_.erase(keyId) != 0) revoked_.insert(keyId);
}

RequestVerifier::Outcome RequestVerifier::refuse(const QString& message) const {
    Outcome out;
    out.status = 401;
    out.message = message;
    return out;
}

RequestVerifier::Outcome RequestVerifier::verify(const RecordedRequest& request) {
    const auto authorization = request.header("Authorization");
    if (!authorization) return refuse(kMissing);
    const auto value = authorization->toStdString();

    if (value.rfind("Bearer ", 0) == 0) {
        const auto token = value.substr(7);
        if (!bearerAllowed_ || token.empty() || bearerTokens_.count(token) == 0) return refuse(kBearer);
        Outcome out;
        out.accepted = true;
        out.status = 200;
        out.subject = QString::fromStdString("bearer:" + token);
        return out;
    }
    if (value.rfind("Kelvo ", 0) != 0) return refuse(kMalformed);

    // Four dot-separated fields: key id, time stamp, nonce, signature.
    std::vector<std::string> fields;
    std::string rest = value.substr(6);
    for (std::size_t start = 0;;) {
        const auto dot = rest.find('.', start);
        fields.push_back(rest.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (fields.size() != 4) return refuse(kMalformed);
    const auto& keyId = fields[0];
    const auto& timestamp = fields[1];
    const auto& nonce = fields[2];
    const auto& signatureText = fields[3];
    const bool decimal =
        !timestamp.empty() && timestamp.size() <= 12 && timestamp.find_first_not_of("0123456789") == std::string::npos;
    if (!allOf(keyId, 64, lowerHex) || !decimal || !allOf(nonce, 32, lowerHex) ||
        !allOf(signatureText, 86, base64urlChar)) {
        return refuse(kMalformed);
    }

    if (revoked_.count(keyId) != 0) return refuse(kRevoked);
    const auto device = devices_.find(keyId);
    if (device == devices_.end()) return refuse(kUnknownKey);

    const auto bodyHash = KelvoSigning::hash(std::string_view(request.body.constData(), request.body.size()));
    const auto sentHash = request.header("X-Kelvo-Body-SHA256");
    if (!sentHash || sentHash->toStdString() != bodyHash) return refuse(kBodyHash);

    const double now = clock_.now();
    const double stamp = std::stod(timestamp);
    if (std::fabs(now - stamp) > window_) return refuse(kStale);

    const auto message = KelvoSigning::requestMessage(
        installationId_, request.method.toStdString(), request.path.toStdString(),
        request.query.value_or(QByteArray()).toStdString(), bodyHash,
        request.header("Idempotency-Key").value_or(QByteArray()).toStdString(), timestamp, nonce);
    const auto signature = crypto::fromBase64url(signatureText);
    bool valid = false;
    try {
        valid =
            signature &&
            crypto::P256PublicKey::fromX963(device->second).isValidSignature(ByteView(*signature), asBytes(message));
    } catch (const crypto::CryptoError&) {
        valid = false;
    }
    if (!valid) return refuse(kSignature);

    // Nonces are remembered for as long as their time stamp could still pass.
    for (auto it = nonces_.begin(); it != nonces_.end();) {
        it = std::fabs(now - it->second) > window_ ? nonces_.erase(it) : std::next(it);
    }
    const auto nonceKey = keyId + "." + nonce;
    if (nonces_.count(nonceKey) != 0) return refuse(kNonceReused);
    nonces_[nonceKey] = stamp;

    Outcome out;
    out.accepted = true;
    out.status = 200;
    out.subject = QString::fromStdString(keyId);
    return out;
}

}  // namespace kelvo::fakes
