/*
 * Creates, writes and reads the recovery record. make gives a new record its id and key. toJson
 * and encode write the fields as one JSON object and leave out any unset optional. fromJson and
 * decode read the object back through json::ObjectReader, whose failures name the path of the bad
 * field.
 */
#include "KelvoMac/recovery/RecoveryRecord.h"

#include <QUuid>
#include <nlohmann/json.hpp>

#include "Platform/core/Crypto.h"
#include "Platform/core/Json.h"

namespace kelvo {

using Json = nlohmann::ordered_json;

RecoveryRecord RecoveryRecord::make() {
    RecoveryRecord record;
    // WithoutBraces plus toLower gives the 36-character lowercase form, e.g.
    // "1b4e28ba-2fa1-11d2-883f-00a0c91e6bf6".
    record.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
    record.key = crypto::P256PrivateKey::generate(true).raw();
    return record;
}

Json RecoveryRecord::toJson() const {
    Json out = Json::object();
    if (grant) out["grant"] = grant->toJson();
    if (account) out["account"] = *account;
    if (target) out["target"] = target->toJson();
    if (availableTargets) {
        Json list = Json::array();
        for (const auto& t : *availableTargets) list.push_back(t.toJson());
        out["availableTargets"] = std::move(list);
    }
    out["phase"] = phase;
    out["id"] = id;
    // The key is always written, even for a default record, because fromJson requires it.
    out["key"] = crypto::base64(ByteView(key));
    if (page) out["page"] = page->string();
    if (windowID) out["windowID"] = *windowID;
    if (update) out["update"] = update->toJson();
    return out;
}

std::string RecoveryRecord::encode() const {
    return toJson().dump();
}

RecoveryRecord RecoveryRecord::fromJson(const Json& value, const std::string& path) {
    const json::ObjectReader reader(value, path);
    RecoveryRecord record;
    // Nested values are read with their own path, so an error inside the grant is reported under
    // "grant".
    if (reader.optionalObject("grant"))
        record.grant = NativeGrant::fromJson(reader.value("grant"), reader.pathOf("grant"));
    record.account = reader.optionalString("account");
    if (reader.optionalObject("target"))
        record.target = RecoveryTarget::fromJson(reader.value("target"), reader.pathOf("target"));
    if (const auto* list = reader.optionalArray("availableTargets")) {
        record.availableTargets = json::readArray<RecoveryTarget>(
            *list, reader.pathOf("availableTargets"),
            [](const Json& v, const std::string& p) { return RecoveryTarget::fromJson(v, p); });
    }
    record.phase = reader.string("phase");
    record.id = reader.string("id");
    const auto key = crypto::fromBase64(reader.string("key"));
    // Text that is not Base64 is reported through the reader against "key".
    if (!key) reader.fail("key", "not Base64");
    record.key = *key;
    // The page is kept as text in JSON and must parse as a URL again when read.
    if (const auto page = reader.optionalString("page")) {
        auto url = URL::parse(*page);
        if (!url) reader.fail("page", "not a URL");
        record.page = std::move(*url);
    }
    record.windowID = reader.optionalString("windowID");
    if (reader.optionalObject("update"))
        record.update = RecoveryUpdate::fromJson(reader.value("update"), reader.pathOf("update"));
    return record;
}

RecoveryRecord RecoveryRecord::decode(std::string_view text) {
    // Parse errors from json::parse propagate, and the root path is the default empty one.
    return fromJson(json::parse(text));
}

}  // namespace kelvo
