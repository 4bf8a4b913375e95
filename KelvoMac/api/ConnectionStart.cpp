/*
 * Decodes the reply to starting a session by reading one JSON object twice, first as a
 * ServerSession and then for the optional connectionCredentials member, and joins the two results.
 */
#include "KelvoMac/api/ConnectionStart.h"

#include <nlohmann/json.hpp>

#include "Platform/core/Json.h"

namespace kelvo {

ConnectionStart::Delivery ConnectionStart::Delivery::fromJson(const nlohmann::ordered_json& value,
                                                              const std::string& path) {
    const json::ObjectReader r(value, path);
    Delivery delivery;
    // When the member is absent, the credentials stay empty. When it is present, it must parse,
    // and its path is handed on so errors point inside it.
    if (auto object = r.optionalObject("connectionCredentials"))
        delivery.connectionCredentials = SessionCredentials::fromJson(object->raw(), object->path());
    return delivery;
}

ConnectionStart ConnectionStart::fromJson(const nlohmann::ordered_json& value) {
    auto session = ServerSession::fromJson(value);
    auto delivery = Delivery::fromJson(value);
    return ConnectionStart{std::move(session), std::move(delivery.connectionCredentials)};
}

ConnectionStart ConnectionStart::decode(std::string_view text) {
    return fromJson(json::parse(text));
}

}  // namespace kelvo
