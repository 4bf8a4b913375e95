#include "KelvoMac/pairing/PendingEnrollment.h"

#include <nlohmann/json.hpp>

#include "KelvoCore/KelvoSigning.h"
#include "KelvoCore/RecordCoding.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Json.h"

namespace kelvo {

std::string PendingEnrollment::pendingPublicKey() const {
    try {
        return KelvoSigning::hash(crypto::P256PrivateKey::fromRaw(privateKey).publicKey().x963());
    } catch (const std::exception&) {
        return {};
    }
}

PendingEnrollment PendingEnrollment::fromJson(const nlohmann::ordered_json& value, const std::string& path) {
    json::ObjectReader reader(value, path);
    auto invitation = PairingInvitation::fromJson(reader.value("invitation"), reader.pathOf("invitation"));
    auto proposalID = reader.string("proposalID");
    const auto keyText = reader.string("privateKey");
    auto key = crypto::fromBase64(keyText);
    if (!key) reader.fail("privateKey", "not Base64");
    return PendingEnrollment{std::move(invitation), std::move(proposalID), std::move(*key)};
}

PendingEnrollment PendingEnrollment::decode(std::string_view text) {
    return fromJson(json::parse(text));
}

nlohmann::ordered_json PendingEnrollment::toJson() const {
    coding::RecordWriter writer;
    writer.setJson("invitation", invitation.toJson())
        .set("proposalID", proposalID)
        .set("privateKey", crypto::base64(privateKey));
    return writer.take();
}

std::string PendingEnrollment::encode() const {
    return json::write(toJson());
}

}  // namespace kelvo
