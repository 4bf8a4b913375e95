#include "Platform/tunnel/service/StartOptions.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "Platform/core/Crypto.h"
#include "Platform/core/Json.h"

namespace kelvo::tunnel {

using json::Json;
using json::JsonError;

StartOptions startOptionsFromJson(const Json& value, const std::string& path) {
    json::ObjectReader reader(value, path);
    if (value.size() > startOptionLimits::entries)
        throw JsonError(JsonError::Kind::InvalidValue, path, "too many options");
    StartOptions out;
    for (const auto& [name, item] : value.items()) {
        if (name.empty() || name.size() > startOptionLimits::name) reader.fail(name, "bad option name");
        if (item.is_string()) {
            auto text = item.get<std::string>();
            if (text.size() > startOptionLimits::value) reader.fail(name, "value too long");
            out.emplace(name, std::move(text));
        } else if (item.is_boolean()) {
            out.emplace(name, item.get<bool>());
        } else if (item.is_number_integer()) {
            out.emplace(name, item.get<std::int64_t>());
        } else if (item.is_number_float()) {
            double number = item.get<double>();
            if (!std::isfinite(number)) reader.fail(name, "not a finite number");
            out.emplace(name, number);
        } else if (item.is_object()) {
            json::ObjectReader data(item, reader.pathOf(name));
            if (item.size() != 1 || !data.contains("data")) data.fail("data", "a data value holds exactly \"data\"");
            auto text = data.string("data");
            if (text.size() > startOptionLimits::value / 3 * 4 + 4) data.fail("data", "value too long");
            auto bytes = crypto::fromBase64(text);
            if (!bytes) data.fail("data", "not base64");
            out.emplace(name, std::move(*bytes));
        } else {
            throw JsonError(JsonError::Kind::TypeMismatch, reader.pathOf(name), "unsupported option value");
        }
    }
    return out;
}

Json startOptionsToJson(const StartOptions& options) {
    Json out = Json::object();
    for (const auto& [name, value] : options) {
        std::visit(
            [&, key = name](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, Bytes>)
                    out[key] = Json{{"data", crypto::base64(v)}};
                else
                    out[key] = v;
            },
            value);
    }
    return out;
}

}  // namespace kelvo::tunnel
