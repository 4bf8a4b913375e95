#include "Platform/tunnel/service/ServiceProtocol.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "Platform/core/Json.h"

namespace kelvo::tunnel::service {

namespace {

using json::Json;
using json::JsonError;
using json::ObjectReader;

constexpr std::array<std::pair<Method, std::string_view>, 13> methods{{
    {Method::version, "version"},
    {Method::loadAll, "loadAll"},
    {Method::save, "save"},
    {Method::remove, "remove"},
    {Method::removeAll, "removeAll"},
    {Method::start, "start"},
    {Method::stop, "stop"},
    {Method::status, "status"},
    {Method::lastError, "lastError"},
    {Method::subscribe, "subscribe"},
    {Method::sleep, "sleep"},
    {Method::wake, "wake"},
    {Method::diagnostics, "diagnostics"},
}};

std::optional<Method> methodNamed(std::string_view name) {
    for (const auto& [method, text] : methods)
        if (text == name) return method;
    return std::nullopt;
}

void requireOnlyKeys(const ObjectReader& reader, std::initializer_list<std::string_view> known) {
    for (const auto& [key, value] : reader.raw().items()) {
        bool found = false;
        for (auto name : known) found = found || key == name;
        if (!found) throw JsonError(JsonError::Kind::InvalidValue, reader.pathOf(key), "unknown key");
    }
}

std::string configurationIdOf(const ObjectReader& params) {
    auto id = params.string("configurationId");
    if (id.empty() || id.size() > configurationLimits::text) params.fail("configurationId", "bad id");
    return id;
}

ServiceError fromJsonError(const JsonError& error) {
    auto code = error.kind() == JsonError::Kind::InvalidValue || error.kind() == JsonError::Kind::OutOfRange
                    ? ErrorCode::invalidParameters
                    : ErrorCode::malformed;
    std::string where = error.path().empty() ? std::string("request") : error.path();
    return ServiceError::of(code, "Invalid request at " + where + ".");
}

std::string line(const Json& value) {
    return json::write(value) + "\n";
}

}  // namespace

ServiceError ServiceError::of(ErrorCode code, std::string message) {
    return {errorDomain, static_cast<long>(code), std::move(message)};
}

ServiceError ServiceError::of(const TunnelError& error) {
    return {error.domain(), error.code(), error.description()};
}

Json ServiceError::toJson() const {
    json::ObjectWriter writer;
    writer.set("domain", std::string_view(domain));
    writer.set("code", static_cast<std::int64_t>(code));
    writer.set("message", std::string_view(message));
    return writer.take();
}

std::string_view methodName(Method method) {
    for (const auto& [m, text] : methods)
        if (m == method) return text;
    return "";
}

Request parseRequest(std::string_view text) {
    if (text.size() > maxLineBytes)
        throw RequestError(std::nullopt, ServiceError::of(ErrorCode::lineTooLong, "The request is too long."));
    Json root;
    try {
        root = json::parse(text);
    } catch (const JsonError&) {
        throw RequestError(std::nullopt, ServiceError::of(ErrorCode::malformed, "The request is not JSON."));
    }
    if (!root.is_object())
        throw RequestError(std::nullopt, ServiceError::of(ErrorCode::malformed, "The request is not a JSON object."));

    // The id first, so every later failure can be answered to it.
    std::optional<std::int64_t> id;
    try {
        id = ObjectReader(root).integer("id", 0, maxRequestId);
    } catch (const JsonError& error) {
        throw RequestError(std::nullopt, fromJsonError(error));
    }

    try {
        ObjectReader reader(root);
        requireOnlyKeys(reader, {"v", "id", "method", "params"});
        auto version = reader.integer("v");
        if (version != protocolVersion)
            throw RequestError(
                id, ServiceError::of(ErrorCode::unsupportedVersion,
                                     "This service speaks protocol version " + std::to_string(protocolVersion) + "."));
        auto name = reader.string("method");
        auto method = methodNamed(name);
        if (!method) throw RequestError(id, ServiceError::of(ErrorCode::unknownMethod, "Unknown method."));

        static const Json emptyObject = Json::object();
        const Json& paramsValue = reader.contains("params") ? reader.value("params") : emptyObject;
        ObjectReader params(paramsValue, "params");

        Request request;
        request.id = *id;
        request.method = *method;
        switch (*method) {
            case Method::version:
            case Method::loadAll:
            case Method::removeAll:
            case Method::subscribe:
            case Method::sleep:
            case Method::wake: requireOnlyKeys(params, {}); break;
            case Method::save:
                requireOnlyKeys(params, {"configuration"});
                request.configuration =
                    TunnelConfiguration::fromJson(params.value("configuration"), params.pathOf("configuration"), false);
                if (!request.configuration->protocolConfiguration)
                    params.fail("configuration", "a configuration needs its protocol");
                break;
            case Method::start:
                requireOnlyKeys(params, {"configurationId", "options"});
                request.configurationId = configurationIdOf(params);
                if (auto options = params.optionalObject("options"))
                    request.options = startOptionsFromJson(options->raw(), options->path());
                break;
            case Method::diagnostics:
                requireOnlyKeys(params, {"generation", "uid"});
                request.generation =
                    static_cast<int>(params.optionalInteger("generation", 0, diagnosticGenerations).value_or(0));
                if (auto uid = params.optionalInteger("uid", 0, std::numeric_limits<std::uint32_t>::max() - 1))
                    request.uid = static_cast<std::uint32_t>(*uid);
                break;
            case Method::remove:
            case Method::stop:
            case Method::status:
            case Method::lastError:
                requireOnlyKeys(params, {"configurationId"});
                request.configurationId = configurationIdOf(params);
                break;
        }
        return request;
    } catch (const JsonError& error) {
        throw RequestError(id, fromJsonError(error));
    }
}

std::string resultLine(std::int64_t id, const Json& result) {
    Json out = Json::object();
    out["v"] = protocolVersion;
    out["id"] = id;
    out["result"] = result;
    return line(out);
}

std::string errorLine(const std::optional<std::int64_t>& id, const ServiceError& error) {
    Json out = Json::object();
    out["v"] = protocolVersion;
    out["id"] = id ? Json(*id) : Json(nullptr);
    out["error"] = error.toJson();
    return line(out);
}

std::string statusEventLine(const std::string& configurationId, VPNStatus status) {
    Json out = Json::object();
    out["v"] = protocolVersion;
    out["event"] = "status";
    out["configurationId"] = configurationId;
    out["status"] = static_cast<int>(status);
    return line(out);
}

}  // namespace kelvo::tunnel::service
