// The short-lived OpenVPN credentials of one server session, passed from the application to the
// tunnel service as JSON.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelvo {

struct ServerSession;

struct SessionCredentials {
    std::string sessionId;
    std::string credentialId;  // a UUID to pass validate
    double expiresAt = 0;      // seconds since 1970
    std::string credentials;   // inline blocks "ca", "cert", "key", "tls-crypt"
    std::string address;       // the server's dotted IPv4 address

    SessionCredentials(std::string sessionId, std::string credentialId, double expiresAt, std::string credentials,
                       std::string address);

    // Checks the credentials against the session they are meant for at `now` (seconds since 1970).
    // Throws KelvoError "Session expired. Reconnect." when they do not belong to a ready, wanted
    // session, or the profile builder's message when no profile can be built from them.
    void validate(const ServerSession& session, double now) const;

    // All five keys are required; extra keys are ignored. Throws json::JsonError.
    static SessionCredentials fromJson(const nlohmann::ordered_json& value, const std::string& path = {});
    static SessionCredentials decode(std::string_view text);
    nlohmann::ordered_json toJson() const;
    std::string encode() const;
};

}  // namespace kelvo
