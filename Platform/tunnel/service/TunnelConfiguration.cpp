/*
 * Converts tunnel configurations to and from JSON, checking input strictly. fromJson reads the
 * outer object, readProtocol the nested protocolConfiguration, and readProviderConfiguration the
 * free-form provider map. Each reader rejects keys it does not list, and texts and entry counts
 * past configurationLimits, with a json::JsonError naming the offending key's path. Provider
 * values keep their JSON kind in a ProviderValue variant. toJson writes the same keys and leaves
 * out protocolConfiguration and providerConfiguration when absent.
 */
#include "Platform/tunnel/service/TunnelConfiguration.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "Platform/core/Json.h"

namespace kelvo::tunnel {

namespace {

using json::Json;
using json::JsonError;
using json::ObjectReader;

// Compares every key of the object against the list by linear search, so a misspelled key fails
// instead of being silently dropped.
void requireKnownKeys(const ObjectReader& reader, std::initializer_list<std::string_view> known) {
    for (const auto& [key, value] : reader.raw().items()) {
        bool found = false;
        for (auto name : known) found = found || key == name;
        if (!found) throw JsonError(JsonError::Kind::InvalidValue, reader.pathOf(key), "unknown key");
    }
}

// The key is required and the limit counts bytes, not characters: a 1025-byte description fails
// against configurationLimits::text of 1024.
std::string limitedText(const ObjectReader& reader, std::string_view key, std::size_t limit) {
    auto value = reader.string(key);
    if (value.size() > limit) reader.fail(key, "text too long");
    return value;
}

// The entry count is checked before any value is read, so an object with 65 keys fails at once.
// Each key must be 1 to 1024 bytes long. Null, array and object values fail as a type mismatch.
ProviderConfiguration readProviderConfiguration(const ObjectReader& reader) {
    if (reader.raw().size() > configurationLimits::providerKeys)
        throw JsonError(JsonError::Kind::InvalidValue, reader.path(), "too many entries");
    ProviderConfiguration out;
    for (const auto& [key, value] : reader.raw().items()) {
        if (key.empty() || key.size() > configurationLimits::text) reader.fail(key, "bad key");
        if (value.is_string()) {
            auto text = value.get<std::string>();
            if (text.size() > configurationLimits::providerValue) reader.fail(key, "text too long");
            out.emplace(key, std::move(text));
        } else if (value.is_boolean()) {
            out.emplace(key, value.get<bool>());
        } else if (value.is_number_integer()) {
            out.emplace(key, value.get<std::int64_t>());
        } else if (value.is_number_float()) {
            double number = value.get<double>();
            // nlohmann::json writes NaN and infinities as null, so such a value is refused here
            // rather than changing its kind on the way back.
            if (!std::isfinite(number)) reader.fail(key, "not a finite number");
            out.emplace(key, number);
        } else {
            throw JsonError(JsonError::Kind::TypeMismatch, reader.pathOf(key), "expected a string, number or boolean");
        }
    }
    return out;
}

Json providerConfigurationJson(const ProviderConfiguration& configuration) {
    Json out = Json::object();
    // std::visit assigns whichever alternative the variant holds; the key reaches the lambda
    // through an init-capture.
    for (const auto& [key, value] : configuration) std::visit([&, name = key](const auto& v) { out[name] = v; }, value);
    return out;
}

// Both texts and all four booleans are required. Only providerConfiguration may be left out, and
// then stays none.
TunnelProviderProtocol readProtocol(const ObjectReader& reader) {
    requireKnownKeys(reader, {"providerBundleIdentifier", "serverAddress", "disconnectOnSleep", "includeAllNetworks",
                              "enforceRoutes", "excludeLocalNetworks", "providerConfiguration"});
    TunnelProviderProtocol out;
    out.providerBundleIdentifier = limitedText(reader, "providerBundleIdentifier", configurationLimits::text);
    out.serverAddress = limitedText(reader, "serverAddress", configurationLimits::text);
    out.disconnectOnSleep = reader.boolean("disconnectOnSleep");
    out.includeAllNetworks = reader.boolean("includeAllNetworks");
    out.enforceRoutes = reader.boolean("enforceRoutes");
    out.excludeLocalNetworks = reader.boolean("excludeLocalNetworks");
    if (auto provider = reader.optionalObject("providerConfiguration"))
        out.providerConfiguration = readProviderConfiguration(*provider);
    return out;
}

}  // namespace

// Keys are set in the order fromJson reads them. The two optional objects are written only when
// present.
Json TunnelConfiguration::toJson() const {
    json::ObjectWriter writer;
    writer.set("id", std::string_view(id));
    writer.set("localizedDescription", std::string_view(localizedDescription));
    writer.set("isEnabled", isEnabled);
    writer.set("isOnDemandEnabled", isOnDemandEnabled);
    if (protocolConfiguration) {
        const auto& p = *protocolConfiguration;
        json::ObjectWriter protocol;
        protocol.set("providerBundleIdentifier", std::string_view(p.providerBundleIdentifier));
        protocol.set("serverAddress", std::string_view(p.serverAddress));
        protocol.set("disconnectOnSleep", p.disconnectOnSleep);
        protocol.set("includeAllNetworks", p.includeAllNetworks);
        protocol.set("enforceRoutes", p.enforceRoutes);
        protocol.set("excludeLocalNetworks", p.excludeLocalNetworks);
        if (p.providerConfiguration)
            protocol.set("providerConfiguration", providerConfigurationJson(*p.providerConfiguration));
        writer.set("protocolConfiguration", protocol.json());
    }
    return writer.take();
}

// With requireId the id must be present and non-empty. Without it, an absent id leaves it empty.
// In both cases an id longer than 1024 bytes fails.
TunnelConfiguration TunnelConfiguration::fromJson(const Json& value, const std::string& path, bool requireId) {
    ObjectReader reader(value, path);
    requireKnownKeys(reader, {"id", "localizedDescription", "isEnabled", "isOnDemandEnabled", "protocolConfiguration"});
    TunnelConfiguration out;
    if (requireId) {
        out.id = limitedText(reader, "id", configurationLimits::text);
        if (out.id.empty()) reader.fail("id", "empty");
    } else if (auto id = reader.optionalString("id")) {
        if (id->size() > configurationLimits::text) reader.fail("id", "text too long");
        out.id = *id;
    }
    out.localizedDescription = limitedText(reader, "localizedDescription", configurationLimits::text);
    out.isEnabled = reader.boolean("isEnabled");
    out.isOnDemandEnabled = reader.boolean("isOnDemandEnabled");
    if (auto protocol = reader.optionalObject("protocolConfiguration"))
        out.protocolConfiguration = readProtocol(*protocol);
    return out;
}

}  // namespace kelvo::tunnel
