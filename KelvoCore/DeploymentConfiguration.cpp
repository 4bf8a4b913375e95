/*
 * Builds, checks and converts the record of where a paired installation lives. The constructor
 * only stores its four values, and validate() is a separate step the caller must run. That step
 * compares the URL's host with the suffix that controlAPIHostSuffix() reads from the bundle.
 * fromJson/decode and toJson/encode map the same four keys (apiURL, region, installationId,
 * accountId), and decoding does not validate.
 */
#include "KelvoCore/DeploymentConfiguration.h"

#include <nlohmann/json.hpp>

#include "KelvoCore/RecordCoding.h"
#include "KelvoCore/TextRules.h"
#include "Platform/core/Bundle.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {

DeploymentConfiguration::DeploymentConfiguration(URL apiURL_, std::string region_,
                                                 std::optional<std::string> installationId_,
                                                 std::optional<std::string> accountId_)
    : apiURL(std::move(apiURL_)),
      region(std::move(region_)),
      installationId(std::move(installationId_)),
      accountId(std::move(accountId_)) {}

std::string DeploymentConfiguration::controlAPIHostSuffix() {
    // An empty value would let any host through: it counts as unset.
    auto suffix = Bundle::main().string("KelvoControlAPIDomainSuffix");
    if (!suffix || suffix->empty()) return ".execute-api.us-west-2.amazonaws.com";
    return *suffix;
}

void DeploymentConfiguration::validate() const {
    const auto host = apiURL.host();
    const auto suffix = controlAPIHostSuffix();
    const auto path = apiURL.path();
    // The host must end with the suffix, and the size test comes first so the compare's start
    // offset cannot underflow. For example, host "abc.execute-api.us-west-2.amazonaws.com" (39
    // characters) against the 36-character default suffix is compared from offset 3. Any user,
    // password, port, query or fragment rejects the URL, as does any path other than empty or "/".
    const bool urlAccepted =
        region == "us-west-2" && apiURL.scheme() == "https" && host && host->size() >= suffix.size() &&
        host->compare(host->size() - suffix.size(), suffix.size(), suffix) == 0 && !apiURL.user() &&
        !apiURL.password() && !apiURL.port() && !apiURL.query() && !apiURL.fragment() && (path.empty() || path == "/");
    if (!urlAccepted) throw KelvoError("Scan your VPN setup code.");
    // The identity and account are checked only when present. The region and URL check runs first,
    // so a bad URL's message hides a bad identity.
    if (installationId && !text::isLowercaseHex(*installationId, 32))
        throw KelvoError("Invalid installation identity.");
    if (accountId && !text::isDecimalDigits(*accountId, 12)) throw KelvoError("Invalid AWS account.");
}

DeploymentConfiguration DeploymentConfiguration::fromJson(const nlohmann::ordered_json& value,
                                                          const std::string& path) {
    // Both required keys and both optional keys are read before construction, so a lookup or type
    // failure throws before any value is used.
    const json::ObjectReader r(value, path);
    auto url = coding::readURL(r, "apiURL");
    auto region = r.string("region");
    return DeploymentConfiguration(std::move(url), std::move(region), r.optionalString("installationId"),
                                   r.optionalString("accountId"));
}

// Parses without validating; callers that need the checks run validate() on the result.
DeploymentConfiguration DeploymentConfiguration::decode(std::string_view text) {
    return fromJson(json::parse(text));
}

nlohmann::ordered_json DeploymentConfiguration::toJson() const {
    // Writes the same four keys that fromJson reads.
    coding::RecordWriter w;
    w.set("apiURL", apiURL).set("region", region).set("installationId", installationId).set("accountId", accountId);
    return w.take();
}

std::string DeploymentConfiguration::encode() const {
    return json::write(toJson());
}

}  // namespace kelvo
