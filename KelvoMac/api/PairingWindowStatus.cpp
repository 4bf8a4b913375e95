#include "KelvoMac/api/PairingWindowStatus.h"

#include <nlohmann/json.hpp>

#include "KelvoCore/TextRules.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {

PairingInvitation PairingWindowStatus::pairingPayload(const std::optional<DeploymentConfiguration>& configuration,
                                                      double now) const {
    if (state != "open" || !configuration || !configuration->installationId || !configuration->accountId || !pageURL ||
        !windowId || !expiresAt)
        throw KelvoError("This pairing window is no longer open. Choose Add device again.");

    json::ObjectWriter w;
    w.set("type", "kelvo-pairing")
        .set("protocolVersion", 1)
        .set("apiURL", std::string_view(configuration->apiURL.string()))
        .set("pairingURL", std::string_view(pageURL->string()))
        .set("installationId", std::string_view(*configuration->installationId))
        .set("accountId", std::string_view(*configuration->accountId))
        .set("region", std::string_view(configuration->region))
        .set("windowId", std::string_view(*windowId))
        .set("expiresAt", *expiresAt);
    const auto text = text::utf8Repaired(json::write(w.json()));
    return PairingInvitation::parse(text, now);
}

PairingWindowStatus PairingWindowStatus::fromJson(const nlohmann::ordered_json& value, const std::string& path) {
    const json::ObjectReader r(value, path);
    std::optional<URL> page;
    if (auto text = r.optionalString("pageURL")) {
        page = URL::parse(*text);
        if (!page) r.fail("pageURL", "Invalid URL string.");
    }
    std::optional<std::vector<PhoneProposal>> proposals;
    if (const auto* array = r.optionalArray("proposals"))
        proposals = json::readArray<PhoneProposal>(
            *array, r.pathOf("proposals"),
            [](const json::Json& v, const std::string& p) { return PhoneProposal::fromJson(v, p); });
    return PairingWindowStatus{r.string("state"), r.optionalString("approvalMethod"), r.optionalString("windowId"),
                               std::move(page),   r.optionalNumber("expiresAt"),      std::move(proposals)};
}

PairingWindowStatus PairingWindowStatus::decode(std::string_view text) {
    return fromJson(json::parse(text));
}

}  // namespace kelvo
