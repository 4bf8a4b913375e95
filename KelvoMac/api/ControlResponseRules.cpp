/*
 * Holds the network-free rules for control replies. retryRule chooses which 503 replies a call may
 * repeat on. failureMessage and isStatusUnconfirmed read the error body. validateControlResponse
 * turns a status and message into an error, and redactedPath masks UUIDs for the log.
 */
#include "KelvoMac/api/ControlResponseRules.h"

#include <nlohmann/json.hpp>

#include "KelvoCore/TextRules.h"
#include "KelvoMac/api/ControlRecords.h"
#include "KelvoMac/api/DeviceAccessError.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo::control {

RetryRule retryRule(std::string_view method, std::string_view path, const std::optional<std::string>& idempotencyKey) {
    if (method == "GET") {
        // These three plain reads repeat on any 503. Any other GET, such as "session/abc", repeats
        // only when the body says the status is unconfirmed.
        if (path == "server-settings" || path == "devices" || path == "locations")
            return RetryRule::everyServiceUnavailable;
        return RetryRule::unconfirmed;
    }
    if (method == "POST") {
        if (path == "events/ticket") return RetryRule::unconfirmed;
        // Starting a session or a switch repeats only when an idempotency key is given. Without
        // one it falls through to singleAttempt, as do PUT, DELETE and every other POST.
        if (idempotencyKey && (path == "session" || path.ends_with("/switch"))) return RetryRule::unconfirmed;
    }
    return RetryRule::singleAttempt;
}

std::optional<std::string> failureMessage(ByteView body) {
    try {
        return Failure::decode(toString(body)).message;
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

bool isStatusUnconfirmed(int status, ByteView body) {
    if (status != 503) return false;
    const auto message = failureMessage(body);
    return message && *message == unconfirmedMessage;
}

void validateControlResponse(int status, ByteView body, bool deviceScoped) {
    // Checked before the body is read: 410 always, and 404 only when deviceScoped, mean the
    // installation is gone, whatever the message says.
    if (status == 410 || (status == 404 && deviceScoped))
        throw DeviceAccessError(DeviceAccessError::installationUnavailable);
    const auto message = failureMessage(body);
    if (status == 401 || status == 403) {
        // Only a 401 carrying the exact revoked message asks for re-pairing. A 403 with the same
        // message becomes an authentication error.
        if (status == 401 && message == revokedMessage) throw DeviceAccessError(DeviceAccessError::pairingRequired);
        if (deviceScoped) throw DeviceAccessError(DeviceAccessError::authenticationDenied);
        throw KelvoError("Couldn’t authenticate this request. Your pairing is saved. Try again.");
    }
    if (status == 503 && message == unconfirmedMessage)
        throw KelvoError("Your VPN is busy. Try connecting again shortly.");
    if (status >= 200 && status <= 299) return;
    // Example: a 500 with {"message":"x"} throws "x"; a 500 with a non-JSON body throws "The
    // request failed (500).".
    if (message) throw KelvoError(*message);
    throw KelvoError("The request failed (" + std::to_string(status) + ").");
}

std::string redactedPath(std::string_view path) {
    std::string out;
    for (const auto piece : text::splitKeepingEmpty(path, '/')) {
        if (piece.empty()) continue;
        if (!out.empty()) out += '/';
        // Example: "/session/<uuid>/stop/" becomes "session/{id}/stop".
        out += text::isUUID(piece) ? std::string_view("{id}") : piece;
    }
    return out;
}

}  // namespace kelvo::control
