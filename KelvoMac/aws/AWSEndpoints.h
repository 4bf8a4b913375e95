// Where the AWS sign-in and the MCP session send their requests, and the token prefixes the
// sign-in service issues. The hosts come from SetupHosts (Bundle values, real defaults); the
// token prefixes are the Bundle values KelvoAWSAccessTokenPrefix and KelvoAWSRefreshTokenPrefix.
#pragma once

#include <string>
#include <string_view>

namespace kelvo {

class URL;

struct AWSEndpoints {
    static constexpr const char* accessTokenPrefixKey = "KelvoAWSAccessTokenPrefix";
    static constexpr const char* refreshTokenPrefixKey = "KelvoAWSRefreshTokenPrefix";
    static constexpr const char* signupOriginKey = "KelvoAWSSignupOrigin";

    // "https://" + the sign-in host + path ("/v1/register", "/v1/authorize", "/v1/token").
    static std::string signInURL(std::string_view path);
    // The MCP server's endpoint "https://<host>/mcp": the OAuth resource indicator.
    static std::string mcpEndpoint();
    // The endpoint with the query every JSON-RPC message is posted to.
    static URL mcpRequestURL();

    // The https origin of the AWS account sign-up page (Bundle value KelvoAWSSignupOrigin).
    static std::string signupOrigin();

    static std::string accessTokenPrefix();
    static std::string refreshTokenPrefix();
};

}  // namespace kelvo
