#include "KelvoMac/pairing/InstallInvitation.h"

#include <algorithm>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "KelvoCore/RecordCoding.h"
#include "Platform/core/Bundle.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {
namespace {

constexpr const char* appScheme = "brindlevpn";

[[noreturn]] void refuse() {
    throw KelvoError("Scan a setup code from Brindle VPN.");
}

// The schemes the first URL-type entry declares, or nothing when the value does not have that
// shape.
std::optional<std::vector<std::string>> declaredSchemes() {
    const auto text = Bundle::main().string("CFBundleURLTypes");
    if (!text) return std::nullopt;
    json::Json types;
    try {
        types = json::parse(*text);
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
    if (!types.is_array() || types.empty()) return std::nullopt;
    const auto& first = types.front();
    if (!first.is_object() || first.empty()) return std::nullopt;
    const auto schemes = first.find("CFBundleURLSchemes");
    if (schemes == first.end() || !schemes->is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& scheme : *schemes) {
        if (!scheme.is_string()) return std::nullopt;
        list.push_back(scheme.get<std::string>());
    }
    return list;
}

bool isSetupCode(const std::string& code) {
    return code.size() == 43 && std::all_of(code.begin(), code.end(), [](unsigned char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-';
           });
}

}  // namespace

bool isAllowedSetupScheme(const std::optional<std::string>& scheme) {
    const auto name = scheme.value_or("");
    if (name == appScheme) return true;
    const auto list = declaredSchemes().value_or(std::vector<std::string>{appScheme});
    return std::find(list.begin(), list.end(), name) != list.end();
}

InstallInvitation InstallInvitation::parse(std::string_view text, std::string_view expectedOrigin) {
    if (text.size() > textLimit) refuse();
    const auto link = URL::parse(text);
    if (!link) refuse();
    if (!isAllowedSetupScheme(link->scheme())) refuse();
    if (link->host() != std::optional<std::string>("install")) refuse();
    if (!link->percentEncodedPath().empty()) refuse();
    if (link->user() || link->password() || link->port() || link->fragment()) refuse();

    const auto items = link->queryItems();
    if (!items || items->size() != 3) refuse();
    std::set<std::string> names;
    for (const auto& item : *items) names.insert(item.name);
    if (names != std::set<std::string>{"v", "origin", "code"}) refuse();
    auto valueOf = [&](const std::string& name) {
        return std::find_if(items->begin(), items->end(), [&](const URLQueryItem& i) { return i.name == name; })->value;
    };

    if (valueOf("v") != std::optional<std::string>("1")) refuse();
    const auto originText = valueOf("origin");
    if (!originText || *originText != expectedOrigin) refuse();
    auto origin = URL::parse(*originText);
    if (!origin) refuse();
    const auto code = valueOf("code");
    if (!code || !isSetupCode(*code)) refuse();
    if (origin->scheme() != std::optional<std::string>("https")) throw KelvoError("Secure setup is unavailable.");
    return InstallInvitation{std::move(*origin), *code};
}

InstallInvitation InstallInvitation::fromJson(const nlohmann::ordered_json& value, const std::string& path) {
    json::ObjectReader reader(value, path);
    return InstallInvitation{coding::readURL(reader, "origin"), reader.string("code")};
}

nlohmann::ordered_json InstallInvitation::toJson() const {
    coding::RecordWriter writer;
    writer.set("origin", origin).set("code", code);
    return writer.take();
}

}  // namespace kelvo
