// The setup transport's request labels and failure sentences, as tables.
#include <gtest/gtest.h>

#include <string>

#include "KelvoMac/aws/InstallTransport.h"
#include "KelvoMac/aws/SetupHosts.h"
#include "Platform/core/Bundle.h"

namespace kelvo {
namespace {

URL url(const std::string& text) {
    auto parsed = URL::parse(text);
    if (!parsed) throw std::invalid_argument("Not a URL: " + text);
    return *parsed;
}

const std::string worker = "https://abc123.lambda-url.us-west-2.on.aws";
const std::string setup = "https://setup.brindlevpn.test";

TEST(InstallTransportLabels, ByHostKindAndPath) {
    struct Case {
        std::string url;
        std::string label;
    };
    const Case cases[] = {
        {"https://us-east-1.signin.aws.amazon.com/v1/token", "AWS sign-in exchange"},
        {"https://us-east-1.signin.aws.amazon.com/v1/register", "AWS sign-in registration"},
        {"https://us-east-1.signin.aws.amazon.com/v1/token/", "AWS sign-in registration"},
        {"https://us-east-1.signin.aws.amazon.com/v1/%74oken", "AWS sign-in exchange"},  // paths are decoded
        {"https://US-EAST-1.signin.aws.amazon.com/v1/token", "Setup request"},           // hosts are exact
        {"https://aws-mcp.us-east-1.api.aws/mcp?oauth=initialize", "AWS setup connection"},
        {"https://aws-mcp.us-east-1.api.aws/api/native-plan", "AWS setup connection"},
        {worker + "/status", "Installer status"},
        {worker + "/claim", "Installer handoff"},
        {worker + "/pair", "Installer pairing"},
        {worker + "/pair?x=1", "Installer pairing"},
        {worker + "/api/native-plan", "Installer request"},
        {worker + "/", "Installer request"},
        {"https://lambda-url.us-west-2.on.aws/status", "Setup request"},  // the suffix has its leading dot
        {"https://abc.lambda-url.us-west-2.on.aws.example.com/status", "Setup request"},
        {"https://abc.LAMBDA-URL.us-west-2.on.aws/status", "Setup request"},
        {setup + "/api/native-redeem", "Setup code redemption"},
        {setup + "/api/native-plan", "Setup package"},
        {setup + "/api/update-delivery", "Setup request"},
        {"https://x.execute-api.us-west-2.amazonaws.com/api/window", "Pairing window"},
        {"https://x.execute-api.us-west-2.amazonaws.com/prod/api/window", "Setup request"},
        {setup + "/claim", "Setup request"},
        {"/api/native-redeem", "Setup code redemption"},  // no host: the setup rows
        {"/v1/token", "Setup request"},
    };
    for (const auto& c : cases) EXPECT_EQ(InstallTransport::requestLabel(url(c.url)), c.label) << c.url;
}

TEST(InstallTransportLabels, HostsComeFromTheBundle) {
    const Bundle previous = Bundle::main();
    Bundle::setMain(Bundle("org.brindlevpn.tests", "1.0.0", "1",
                           {{SetupHosts::signInHostKey, "signin.fake.test"},
                            {SetupHosts::mcpHostKey, "mcp.fake.test"},
                            {SetupHosts::workerHostSuffixKey, ".worker.fake.test"}}));
    EXPECT_EQ(InstallTransport::requestLabel(url("https://signin.fake.test/v1/token")), "AWS sign-in exchange");
    EXPECT_EQ(InstallTransport::requestLabel(url("https://mcp.fake.test/mcp")), "AWS setup connection");
    EXPECT_EQ(InstallTransport::requestLabel(url("https://a.worker.fake.test/claim")), "Installer handoff");
    EXPECT_EQ(InstallTransport::requestLabel(url("https://us-east-1.signin.aws.amazon.com/v1/token")), "Setup request");
    // An empty value counts as unset: it must not make every host a worker.
    Bundle::setMain(Bundle("org.brindlevpn.tests", "1.0.0", "1", {{SetupHosts::workerHostSuffixKey, ""}}));
    EXPECT_EQ(SetupHosts::workerHostSuffix(), ".lambda-url.us-west-2.on.aws");
    EXPECT_EQ(InstallTransport::requestLabel(url(setup + "/claim")), "Setup request");
    Bundle::setMain(previous);
}

// What the user is shown for a failed status: the explained sentence, else the fallback.
std::string shown(const std::string& text, int status, const std::string& body) {
    const auto u = url(text);
    return InstallTransport::setupFailureMessage(u, status, body)
        .value_or(InstallTransport::httpFailureMessage(u, status));
}

std::string refusal(const std::string& failureType, const std::string& message = {}) {
    std::string body = R"({"accepted":false,"failureType":")" + failureType + "\"";
    if (!message.empty()) body += R"(,"message":")" + message + "\"";
    return body + "}";
}

TEST(InstallTransportFailures, SentencesForEachReply) {
    const std::string claim = worker + "/claim";
    const std::string checks = "The OAuth grant did not match installation checks: ";
    const std::string handoffFallback = "Installer handoff failed (HTTP 409). Try again.";
    const std::string elevenItems =
        "active, account, principal, client, audience, identity, issuer, tokenType, expiry, session, active";
    struct Case {
        std::string url;
        int status;
        std::string body;
        std::string sentence;
    };
    const Case cases[] = {
        // Setup-code redemption: by status alone, on any host.
        {setup + "/api/native-redeem", 410, "",
         "This setup code expired. Return to the paid setup page and choose New code."},
        {worker + "/api/native-redeem", 409, "not json",
         "This setup code is already linked to another setup session. Return to the paid setup page, choose New code, "
         "then Open in App."},
        {setup + "/api/native-redeem", 404, refusal("HTTP401"), "Setup code redemption failed (HTTP 404). Try again."},
        // The worker's hand-off refusal.
        {claim, 409, refusal("HTTP401"), "AWS credential verification failed (HTTP401)."},
        {claim, 409, refusal("HTTP599"), "AWS credential verification failed (HTTP599)."},
        {claim, 409, refusal("HTTP302"), handoffFallback},
        {claim, 409, refusal("http401"), handoffFallback},
        {claim, 409, refusal("HTTP4011"), handoffFallback},
        {claim, 409, refusal("AWSRequestFailed"), "The installer couldn’t verify the AWS handoff."},
        {claim, 409, R"({"accepted":true,"failureType":"HTTP401"})", handoffFallback},
        {claim, 409, R"({"failureType":"HTTP401"})", handoffFallback},
        {claim, 409, R"({"accepted":0,"failureType":"HTTP401"})", handoffFallback},
        {claim, 409, R"({"accepted":"false","failureType":"HTTP401"})", handoffFallback},
        {claim, 409, R"({"accepted":false,"failureType":401})", handoffFallback},
        {claim, 409, R"([{"accepted":false,"failureType":"HTTP401"}])", handoffFallback},
        {claim, 409, "", handoffFallback},
        {claim, 409, "<html>Conflict</html>", handoffFallback},
        {claim, 409, refusal("SetupValidation", "This installation handoff has already been consumed"),
         "This setup handoff was already used."},
        {claim, 409, refusal("SetupValidation", "This installation handoff has already been consumed."),
         handoffFallback},
        {claim, 409, refusal("SetupValidation", "The installation handoff expired"),
         "The installation handoff expired."},
        {claim, 409, refusal("SetupValidation", "The credentials did not match the approved handoff"),
         "The AWS credentials don’t match this setup package."},
        {claim, 409, refusal("SetupValidation", "The refresh credential did not match the access grant"),
         "The AWS refresh credential doesn’t match this sign-in."},
        {claim, 409, refusal("SetupValidation", "Root installation requires an access token expiring within one hour"),
         "The AWS root sign-in expiry is unsupported."},
        {claim, 409, refusal("SetupValidation", "Invalid OAuth credential"),
         "AWS returned an unsupported credential format."},
        {claim, 409, refusal("SetupValidation", checks + "account, expiry"),
         "AWS sign-in validation failed: account, expiry."},
        {claim, 409, refusal("SetupValidation", checks + "session"), "AWS sign-in validation failed: session."},
        {claim, 409, refusal("SetupValidation", checks + "account, owner"), handoffFallback},
        {claim, 409, refusal("SetupValidation", checks), handoffFallback},
        {claim, 409, refusal("SetupValidation", checks + "account,expiry"), handoffFallback},
        {claim, 409, refusal("SetupValidation", checks + elevenItems), handoffFallback},
        {claim, 409, refusal("SetupValidation"), handoffFallback},
        {claim, 409, refusal("Other", "Invalid OAuth credential"), handoffFallback},
        // Only the worker's hand-off is explained.
        {setup + "/claim", 409, refusal("HTTP401"), "Setup request failed (HTTP 409). Try again."},
        {worker + "/status", 409, refusal("HTTP401"), "Installer status failed (HTTP 409). Try again."},
        {claim, 400, refusal("HTTP401"), "Installer handoff failed (HTTP 400). Try again."},
        // 403 from the worker, and from anyone else.
        {worker + "/pair", 403, "",
         "Installer pairing is unavailable (HTTP 403). Setup may have expired. Start again with a new code."},
        {claim, 403, refusal("HTTP401"),
         "Installer handoff is unavailable (HTTP 403). Setup may have expired. Start again with a new code."},
        {setup + "/api/native-plan", 403, "", "Setup package failed (HTTP 403). Try again."},
        {setup + "/api/native-plan", 302, "", "Setup package failed (HTTP 302). Try again."},
        {"https://aws-mcp.us-east-1.api.aws/mcp?oauth=initialize", 500, "",
         "AWS setup connection failed (HTTP 500). Try again."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown(c.url, c.status, c.body), c.sentence) << c.url << " " << c.status << " " << c.body;
}

}  // namespace
}  // namespace kelvo
