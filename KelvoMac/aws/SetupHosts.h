// The AWS hosts that setup requests go to or are recognised by. Each is a Bundle value with the
// real service's name as its default, so that tests can reach local fakes by the same names
// through a proxy. An empty Bundle value counts as unset.
#pragma once

#include <string>

namespace kelvo {

class URL;

class SetupHosts {
public:
    // Bundle keys.
    static constexpr const char* signInHostKey = "KelvoAWSSignInHost";
    static constexpr const char* mcpHostKey = "KelvoAWSMCPHost";
    static constexpr const char* workerHostSuffixKey = "KelvoInstallerWorkerHostSuffix";

    // The AWS sign-in service's OAuth host ("/v1/register", "/v1/authorize", "/v1/token").
    static std::string signInHost();
    // The AWS-hosted MCP server's host ("/mcp").
    static std::string mcpHost();
    // The domain suffix, leading dot included, of AWS Lambda function URLs in us-west-2: the
    // installer worker's URLs end with it.
    static std::string workerHostSuffix();

    // The URL's host ends with the worker suffix (exact, case-sensitive).
    static bool isWorkerURL(const URL& url);
};

}  // namespace kelvo
