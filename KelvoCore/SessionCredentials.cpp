#include "KelvoCore/SessionCredentials.h"

#include <nlohmann/json.hpp>

#include "KelvoCore/RecordCoding.h"
#include "KelvoCore/ServerSession.h"
#include "KelvoCore/TextRules.h"
#include "KelvoCore/VPNProfile.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {

SessionCredentials::SessionCredentials(std::string sessionId_, std::string credentialId_, double expiresAt_,
                                       std::string credentials_, std::string address_)
    : sessionId(std::move(sessionId_)),
      credentialId(std::move(credentialId_)),
      expiresAt(expiresAt_),
      credentials(std::move(credentials_)),
      address(std::move(address_)) {}

void SessionCredentials::validate(const ServerSession& session, double now) const {
    // A session without an expiry counts as never expiring, which no credentials can outlast.
    const bool fits = session.sessionId && *session.sessionId == sessionId && session.desired == "on" &&
                      session.serverState == ServerState::ready && expiresAt > now && session.expiresAt &&
                      expiresAt >= *session.expiresAt && session.publicIp && *session.publicIp == address &&
                      text::isUUID(credentialId);
    if (!fits) throw KelvoError("Session expired. Reconnect.");
    (void)VPNProfile::configuration(credentials, address);
}

SessionCredentials SessionCredentials::fromJson(const nlohmann::ordered_json& value, const std::string& path) {
    const json::ObjectReader r(value, path);
    auto sessionId = r.string("sessionId");
    auto credentialId = r.string("credentialId");
    const double expiresAt = r.number("expiresAt");
    auto credentials = r.string("credentials");
    auto address = r.string("address");
    return SessionCredentials(std::move(sessionId), std::move(credentialId), expiresAt, std::move(credentials),
                              std::move(address));
}

SessionCredentials SessionCredentials::decode(std::string_view text) {
    return fromJson(json::parse(text));
}

nlohmann::ordered_json SessionCredentials::toJson() const {
    coding::RecordWriter w;
    w.set("sessionId", sessionId)
        .set("credentialId", credentialId)
        .set("expiresAt", expiresAt)
        .set("credentials", credentials)
        .set("address", address);
    return w.take();
}

std::string SessionCredentials::encode() const {
    return json::write(toJson());
}

}  // namespace kelvo
