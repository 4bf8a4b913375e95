// An AWS sign-in grant: the client id the sign-in registered, the OAuth access and refresh
// tokens, and when the access token expires. The installer, updater and recovery keep it inside
// their keychain records, so its JSON form is a stored format.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelvo {

struct NativeGrant {
    std::string clientID;
    std::string access;   // bearer of every MCP request
    std::string refresh;  // handed to the installer worker or revoked at the end of a flow
    double expires = 0;   // seconds since 1970

    // All four keys required; unknown keys ignored. Throws json::JsonError.
    static NativeGrant fromJson(const nlohmann::ordered_json& value, const std::string& path = {});
    static NativeGrant decode(std::string_view text);
    nlohmann::ordered_json toJson() const;  // {"clientID", "access", "refresh", "expires"}
    std::string encode() const;

    friend bool operator==(const NativeGrant&, const NativeGrant&) = default;
};

}  // namespace kelvo
