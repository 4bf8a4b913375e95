#include "KelvoMac/installer/NativeInstallRecord.h"

#include <QUuid>
#include <nlohmann/json.hpp>

#include "KelvoMac/aws/SetupText.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Json.h"

namespace kelvo {

namespace {

using Json = nlohmann::ordered_json;

Bytes base64Member(const json::ObjectReader& reader, std::string_view key) {
    auto bytes = crypto::fromBase64(reader.string(key));
    if (!bytes) reader.fail(key, "not Base64");
    return std::move(*bytes);
}

std::optional<URL> urlMember(const json::ObjectReader& reader, std::string_view key) {
    const auto text = reader.optionalString(key);
    if (!text) return std::nullopt;
    auto url = URL::parse(*text);
    if (!url || !url->scheme()) reader.fail(key, "not an absolute URL");
    return url;
}

std::optional<NativeInstallRecord::Strings> stringsMember(const json::ObjectReader& reader, std::string_view key) {
    const auto object = reader.optionalObject(key);
    if (!object) return std::nullopt;
    NativeInstallRecord::Strings out;
    for (const auto& [name, value] : object->raw().items()) out[name] = json::readString(value, object->pathOf(name));
    return out;
}

Json stringsJson(const NativeInstallRecord::Strings& strings) {
    Json out = Json::object();
    for (const auto& [key, value] : strings) out[key] = value;
    return out;
}

}  // namespace

NativeInstallRecord NativeInstallRecord::make(InstallInvitation invitation) {
    NativeInstallRecord record(std::move(invitation));
    record.deviceSecret = randomToken();
    record.privateKey = crypto::P256PrivateKey::generate(true).raw();
    auto uuid = QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
    record.id = uuid.substr(0, 12);
    record.installerStackName = stackNamePrefix + record.id;
    record.handoff = randomToken();
    record.status = randomToken();
    return record;
}

bool NativeInstallRecord::isFresh() const {
    return !grant && !identity && !workerURL && !stackStarted && !handedOff;
}

NativeInstallRecord NativeInstallRecord::fromJson(const Json& value, const std::string& path) {
    json::ObjectReader reader(value, path);
    NativeInstallRecord record(InstallInvitation::fromJson(reader.value("invitation"), reader.pathOf("invitation")));
    record.deviceSecret = reader.string("deviceSecret");
    record.privateKey = base64Member(reader, "privateKey");
    record.id = reader.string("id");
    record.installerStackName = reader.optionalString("installerStackName");
    record.handoff = reader.string("handoff");
    record.status = reader.string("status");
    if (const auto signup = reader.optionalObject("awsSignup"))
        record.awsSignup = AWSSignupDetails::fromJson(signup->raw(), signup->path());
    record.redeemed = reader.optionalBoolean("redeemed");
    record.signupSelected = reader.optionalBoolean("signupSelected");
    if (const auto grant = reader.optionalObject("grant"))
        record.grant = NativeGrant::fromJson(grant->raw(), grant->path());
    record.identity = stringsMember(reader, "identity");
    record.principal = stringsMember(reader, "principal");
    if (reader.optionalString("plan")) record.plan = base64Member(reader, "plan");
    record.stackStarted = reader.boolean("stackStarted");
    record.workerURL = urlMember(reader, "workerURL");
    record.handedOff = reader.boolean("handedOff");
    record.pairingURL = urlMember(reader, "pairingURL");
    record.needsRestart = reader.optionalBoolean("needsRestart");
    return record;
}

NativeInstallRecord NativeInstallRecord::decode(std::string_view text) {
    return fromJson(json::parse(text));
}

Json NativeInstallRecord::toJson() const {
    json::ObjectWriter writer;
    writer.set("invitation", invitation.toJson())
        .set("deviceSecret", deviceSecret)
        .set("privateKey", crypto::base64(privateKey))
        .set("id", id)
        .set("installerStackName", installerStackName)
        .set("handoff", handoff)
        .set("status", status);
    if (awsSignup) writer.set("awsSignup", awsSignup->toJson());
    writer.set("redeemed", redeemed).set("signupSelected", signupSelected);
    if (grant) writer.set("grant", grant->toJson());
    if (identity) writer.set("identity", stringsJson(*identity));
    if (principal) writer.set("principal", stringsJson(*principal));
    if (plan) writer.set("plan", crypto::base64(*plan));
    writer.set("stackStarted", stackStarted);
    if (workerURL) writer.set("workerURL", workerURL->string());
    writer.set("handedOff", handedOff);
    if (pairingURL) writer.set("pairingURL", pairingURL->string());
    writer.set("needsRestart", needsRestart);
    return writer.take();
}

std::string NativeInstallRecord::encode() const {
    return json::write(toJson());
}

}  // namespace kelvo
