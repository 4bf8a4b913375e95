// Request labels and failure sentences of the setup transport. The worker's own wording never
// reaches the user: only a failure type that matches a fixed pattern and check names from a
// fixed list are copied into a sentence.
#include <array>
#include <nlohmann/json.hpp>

#include "KelvoMac/aws/InstallTransport.h"
#include "KelvoMac/aws/SetupHosts.h"
#include "Platform/core/Json.h"

namespace kelvo {

namespace {

struct WorkerMessage {
    std::string_view message;
    std::string_view sentence;
};

constexpr std::array<WorkerMessage, 6> workerMessages{{
    {"The installation handoff expired", "The installation handoff expired."},
    {"The credentials did not match the approved handoff", "The AWS credentials don’t match this setup package."},
    {"The refresh credential did not match the access grant", "The AWS refresh credential doesn’t match this sign-in."},
    {"This installation handoff has already been consumed", "This setup handoff was already used."},
    {"Root installation requires an access token expiring within one hour",
     "The AWS root sign-in expiry is unsupported."},
    {"Invalid OAuth credential", "AWS returned an unsupported credential format."},
}};

constexpr std::array<std::string_view, 10> validationItems{
    "active", "account", "principal", "client", "audience", "identity", "issuer", "tokenType", "expiry", "session",
};

constexpr std::string_view validationPrefix = "The OAuth grant did not match installation checks: ";

// "HTTP" followed by 4 or 5 and two more digits, the whole text.
bool isHTTPFailureType(std::string_view text) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return text.size() == 7 && text.substr(0, 4) == "HTTP" && (text[4] == '4' || text[4] == '5') && digit(text[5]) &&
           digit(text[6]);
}

std::optional<std::string> validationSentence(std::string_view rest) {
    std::vector<std::string_view> items;
    for (;;) {
        const auto comma = rest.find(", ");
        items.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 2);
    }
    if (items.empty() || items.size() > validationItems.size()) return std::nullopt;
    std::string joined;
    for (const auto item : items) {
        if (std::find(validationItems.begin(), validationItems.end(), item) == validationItems.end())
            return std::nullopt;
        if (!joined.empty()) joined += ", ";
        joined += item;
    }
    return "AWS sign-in validation failed: " + joined + ".";
}

// The sentence for the worker's explained refusal of a hand-off, or nothing.
std::optional<std::string> handoffSentence(std::string_view body) {
    json::Json reply;
    try {
        reply = json::parse(body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!reply.is_object()) return std::nullopt;
    const auto accepted = reply.find("accepted");
    if (accepted == reply.end() || !accepted->is_boolean() || accepted->get<bool>()) return std::nullopt;

    const auto failureType = reply.find("failureType");
    if (failureType == reply.end() || !failureType->is_string()) return std::nullopt;
    const auto& type = failureType->get_ref<const std::string&>();
    if (isHTTPFailureType(type)) return "AWS credential verification failed (" + type + ").";
    if (type == "AWSRequestFailed") return std::string("The installer couldn’t verify the AWS handoff.");
    if (type != "SetupValidation") return std::nullopt;

    const auto message = reply.find("message");
    if (message == reply.end() || !message->is_string()) return std::nullopt;
    const std::string_view text = message->get_ref<const std::string&>();
    for (const auto& row : workerMessages)
        if (row.message == text) return std::string(row.sentence);
    if (text.starts_with(validationPrefix)) return validationSentence(text.substr(validationPrefix.size()));
    return std::nullopt;
}

}  // namespace

std::string InstallTransport::requestLabel(const URL& url) {
    const auto host = url.host();
    const auto path = url.path();
    if (host && *host == SetupHosts::signInHost())
        return path == "/v1/token" ? "AWS sign-in exchange" : "AWS sign-in registration";
    if (host && *host == SetupHosts::mcpHost()) return "AWS setup connection";
    if (SetupHosts::isWorkerURL(url)) {
        if (path == "/status") return "Installer status";
        if (path == "/claim") return "Installer handoff";
        if (path == "/pair") return "Installer pairing";
        return "Installer request";
    }
    if (path == "/api/native-redeem") return "Setup code redemption";
    if (path == "/api/native-plan") return "Setup package";
    if (path == "/api/window") return "Pairing window";
    return "Setup request";
}

std::optional<std::string> InstallTransport::setupFailureMessage(const URL& url, int status, std::string_view body) {
    const auto path = url.path();
    if (path == "/api/native-redeem") {
        if (status == 410)
            return std::string("This setup code expired. Return to the paid setup page and choose New code.");
        if (status == 409)
            return std::string(
                "This setup code is already linked to another setup session. Return to the paid setup page, choose New "
                "code, then Open in App.");
        return std::nullopt;
    }
    if (status != 409 || path != "/claim" || !SetupHosts::isWorkerURL(url)) return std::nullopt;
    return handoffSentence(body);
}

std::string InstallTransport::httpFailureMessage(const URL& url, int status) {
    const auto label = requestLabel(url);
    if (status == 403 && SetupHosts::isWorkerURL(url))
        return label + " is unavailable (HTTP 403). Setup may have expired. Start again with a new code.";
    return label + " failed (HTTP " + std::to_string(status) + "). Try again.";
}

}  // namespace kelvo
