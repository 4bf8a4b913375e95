/*
 * Turns user input into a checked pairing invitation. beginResolve trims the text and takes one of
 * three paths. Text starting with '{' is the invitation JSON itself. A brindlevpn link to host
 * "pair" carries that JSON in its payload item. Any other URL is an installation address whose
 * "api/window" reply must be fetched, after which finishResolve parses the reply and requires its
 * pairing URL to be on the fetched host. Every path ends in parse, which bounds the size, decodes
 * and validates against now.
 */
#include "KelvoCore/PairingInvitation.h"

#include <nlohmann/json.hpp>

#include "KelvoCore/RecordCoding.h"
#include "KelvoCore/TextRules.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {
namespace {

constexpr std::string_view tooLarge = "That setup code is too large.";
constexpr std::string_view expiredOrUnsupported =
    "This setup code has expired or uses an unsupported version. Reopen pairing in AWS.";
constexpr std::string_view invalidLink = "This pairing link is invalid.";
constexpr std::string_view notALink = "Paste a shared pairing link or scan a setup code.";
constexpr std::string_view unavailable =
    "This pairing link is unavailable or expired. Share a new code from your paired device.";
constexpr std::string_view otherServer =
    "The pairing link returned a different server. Share a new code from your paired device.";
// The latest expiry accepted, as an offset added to now in validate.
constexpr double lifetimeLimit = 1890;

[[noreturn]] void fail(std::string_view message) {
    throw KelvoError(std::string(message));
}

// A missing scheme becomes empty and so matches none of the three.
bool isLinkScheme(const std::optional<std::string>& scheme) {
    const std::string s = scheme.value_or("");
    return s == "brindlevpn" || s == "brindlevpn-local" || s == "brindlevpn-beta";
}

// The invitation text of a pairing link: exactly one query item "payload" with a value.
std::string linkPayload(const URL& link) {
    // A link with credentials, a port, any path or a fragment is refused, so only the scheme, host
    // and query carry meaning.
    if (link.user() || link.password() || link.port() || !link.path().empty() || link.fragment()) fail(invalidLink);
    const auto items = link.queryItems();
    // A missing query and zero or several items all give the same invalid-link error.
    if (!items || items->size() != 1) fail(invalidLink);
    const auto& item = items->front();
    if (item.name != "payload" || !item.value) fail(invalidLink);
    return *item.value;
}

}  // namespace

PairingInvitation::PairingInvitation(std::string type_, std::int64_t protocolVersion_, URL apiURL_, URL pairingURL_,
                                     std::string installationId_, std::string accountId_, std::string region_,
                                     std::string windowId_, double expiresAt_)
    : type(std::move(type_)),
      protocolVersion(protocolVersion_),
      apiURL(std::move(apiURL_)),
      pairingURL(std::move(pairingURL_)),
      installationId(std::move(installationId_)),
      accountId(std::move(accountId_)),
      region(std::move(region_)),
      windowId(std::move(windowId_)),
      expiresAt(expiresAt_) {}

DeploymentConfiguration PairingInvitation::configuration() const {
    return DeploymentConfiguration(apiURL, region, installationId, accountId);
}

// Both URLs must pass the control API host rule under the invitation's region; the pairing URL is
// checked without identity or account. The first failing check decides the message. With now 1000,
// an expiresAt of 2890 passes, while 1000 or 2891 fail.
void PairingInvitation::validate(double now) const {
    configuration().validate();
    DeploymentConfiguration(pairingURL, region).validate();
    if (type != "kelvo-pairing" || protocolVersion != 1) fail(expiredOrUnsupported);
    if (!text::isUUID(windowId)) fail(expiredOrUnsupported);
    // Written so that a NaN fails both comparisons.
    if (!(expiresAt > now && expiresAt <= now + lifetimeLimit)) fail(expiredOrUnsupported);
}

PairingInvitation PairingInvitation::parse(std::string_view text, double now) {
    // The size limit is checked before any JSON parsing, so oversized text gets its own message.
    if (text.size() > textLimit) fail(tooLarge);
    auto invitation = decode(text);
    invitation.validate(now);
    return invitation;
}

std::variant<PairingInvitation, PairingInvitation::Fetch> PairingInvitation::beginResolve(std::string_view text,
                                                                                          double now) {
    // Surrounding whitespace and newlines are dropped before the size check, so padding does not
    // count toward textLimit.
    const auto trimmed = text::trimWhitespaceAndNewlines(text);
    if (trimmed.size() > textLimit) fail(tooLarge);
    // A leading '{' marks pasted invitation JSON.
    if (trimmed.starts_with('{')) return parse(trimmed, now);

    const auto url = URL::parse(trimmed);
    // A link to host "pair" holds the invitation itself; its payload is parsed like pasted JSON,
    // and no fetch follows.
    if (url && isLinkScheme(url->scheme()) && url->host() == "pair") return parse(linkPayload(*url), now);

    // Text that is no URL at all is refused only here, after the link test has been passed over.
    if (!url) fail(notALink);
    // Any other URL must itself be a control API address with an empty or "/" path; the window is
    // then fetched from its "api/window" path.
    DeploymentConfiguration(*url, "us-west-2").validate();
    return Fetch{*url, url->appendingPathComponent("api/window")};
}

PairingInvitation PairingInvitation::finishResolve(const Fetch& fetch, ByteView body, double now) {
    const auto text = text::utf8Repaired(toString(body));
    std::optional<PairingInvitation> invitation;
    try {
        invitation = parse(text, now);
    } catch (const std::exception&) {
        // Whatever went wrong with the reply, the user is told the same thing.
        fail(unavailable);
    }
    // The invitation's pairing URL must name the host the reply was fetched from, so one server
    // cannot hand out another's invitation.
    if (invitation->pairingURL.host() != fetch.installationURL.host()) fail(otherServer);
    return *std::move(invitation);
}

PairingInvitation PairingInvitation::resolve(std::string_view text, double now,
                                             const std::function<Bytes(const URL&)>& fetch) {
    // A pasted or linked invitation returns at once; only the URL path calls the caller's fetch,
    // with the window URL.
    auto begun = beginResolve(text, now);
    if (auto* invitation = std::get_if<PairingInvitation>(&begun)) return std::move(*invitation);
    const auto& request = std::get<Fetch>(begun);
    const auto body = fetch(request.windowURL);
    return finishResolve(request, body, now);
}

// All nine keys are required and only read here; the checks on their values happen later, in
// validate.
PairingInvitation PairingInvitation::fromJson(const nlohmann::ordered_json& value, const std::string& path) {
    const json::ObjectReader r(value, path);
    auto type = r.string("type");
    const auto protocolVersion = r.integer("protocolVersion");
    auto apiURL = coding::readURL(r, "apiURL");
    auto pairingURL = coding::readURL(r, "pairingURL");
    auto installationId = r.string("installationId");
    auto accountId = r.string("accountId");
    auto region = r.string("region");
    auto windowId = r.string("windowId");
    const auto expiresAt = r.number("expiresAt");
    return PairingInvitation(std::move(type), protocolVersion, std::move(apiURL), std::move(pairingURL),
                             std::move(installationId), std::move(accountId), std::move(region), std::move(windowId),
                             expiresAt);
}

PairingInvitation PairingInvitation::decode(std::string_view text) {
    return fromJson(json::parse(text));
}

nlohmann::ordered_json PairingInvitation::toJson() const {
    coding::RecordWriter w;
    w.set("type", type)
        .set("protocolVersion", protocolVersion)
        .set("apiURL", apiURL)
        .set("pairingURL", pairingURL)
        .set("installationId", installationId)
        .set("accountId", accountId)
        .set("region", region)
        .set("windowId", windowId)
        .set("expiresAt", expiresAt);
    return w.take();
}

std::string PairingInvitation::encode() const {
    return json::write(toJson());
}

}  // namespace kelvo
