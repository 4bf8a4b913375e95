// The fixed rules of control requests that need no network: which calls are repeated, when a
// reply is "unconfirmed", how an HTTP status becomes one of the system's errors, and the path
// form written to the log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/core/Bytes.h"

namespace kelvo::control {

enum class RetryRule {
    everyServiceUnavailable,  // repeat on any 503
    unconfirmed,              // repeat on a 503 whose message says the status is unconfirmed
    singleAttempt,
};

inline constexpr int maxAttempts = 3;
inline constexpr std::string_view unconfirmedMessage = "Status is unconfirmed. Refresh and retry shortly.";
inline constexpr std::string_view revokedMessage = "Device access was revoked. Pair this phone again.";

// The rule for a call; first match of the table wins, strings compared exactly.
RetryRule retryRule(std::string_view method, std::string_view path, const std::optional<std::string>& idempotencyKey);

// The "message" of an error body, or nothing when the body is not that record.
std::optional<std::string> failureMessage(ByteView body);

// A 503 whose body carries the unconfirmed message exactly.
bool isStatusUnconfirmed(int status, ByteView body);

// Returns for a 2xx status; otherwise throws DeviceAccessError or KelvoError as the mapping says.
void validateControlResponse(int status, ByteView body, bool deviceScoped);

// The relative path with every UUID piece replaced by "{id}" and empty pieces dropped.
std::string redactedPath(std::string_view path);

}  // namespace kelvo::control
