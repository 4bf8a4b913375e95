// The tunnel service's socket protocol: one JSON object per line in each direction, each carrying
// the protocol version "v". Requests are read strictly, field by field; a request that fails any
// check is answered with an error and changes nothing. docs/tunnel-service-protocol.md describes it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "Platform/tunnel/TunnelError.h"
#include "Platform/tunnel/service/StartOptions.h"
#include "Platform/tunnel/service/TunnelConfiguration.h"
#include "Platform/tunnel/service/VPNStatus.h"

namespace kelvo::tunnel::service {

inline constexpr int protocolVersion = 1;
// The longest request line the service accepts, line feed excluded.
inline constexpr std::size_t maxLineBytes = 512 * 1024;
// The longest line the service sends, line feed excluded: a loadAll reply, which carries at most
// one user's store (configurationLimits), with room to spare for the commas between the
// configurations and the reply around them. The application reads lines up to this length.
inline constexpr std::size_t maxReplyBytes = configurationLimits::storeBytes + 64 * 1024;
static_assert(maxReplyBytes >= configurationLimits::storeBytes + configurationLimits::configurations + 1024);
inline constexpr std::int64_t maxRequestId = (std::int64_t{1} << 53) - 1;

// Errors of the service itself travel in this domain.
inline constexpr const char* errorDomain = "BrindleVPNService";

enum class ErrorCode : int {
    malformed = 1,           // not one JSON object, or a field missing or of the wrong type
    unsupportedVersion = 2,  // "v" is not this protocol's version
    unknownMethod = 3,
    invalidParameters = 4,  // a parameter out of range, unknown or refused
    notAuthorized = 5,      // the peer is neither root nor in the service's group
    notFound = 6,           // no configuration with that id
    configurationDisabled = 7,
    busy = 8,  // another tunnel runs, or this one is still going down
    lineTooLong = 9,
    providerNotFound = 10,  // the configuration names a provider this service does not host
    tooManyConfigurations = 11,
    storageFailed = 12,  // the configuration could not be written to the state directory
    tooManyConnections = 13,
    startFailed = 14,  // the service could not prepare the tunnel
};

// An error as the socket carries it: domain, code and a message. Service errors, provider errors
// (domain "Carrack", "KelvoError", ...) and the last stop's error all take this form.
struct ServiceError {
    std::string domain;
    long code = 0;
    std::string message;

    static ServiceError of(ErrorCode code, std::string message);
    static ServiceError of(const TunnelError& error);
    bool operator==(const ServiceError&) const = default;
    nlohmann::ordered_json toJson() const;
};

// A request that failed a check: the reply carries the error and, when it was readable, the id.
class RequestError : public std::runtime_error {
public:
    RequestError(std::optional<std::int64_t> id, ServiceError error)
        : std::runtime_error(error.message), id_(id), error_(std::move(error)) {}
    const std::optional<std::int64_t>& id() const { return id_; }
    const ServiceError& error() const { return error_; }

private:
    std::optional<std::int64_t> id_;
    ServiceError error_;
};

enum class Method {
    version,
    loadAll,
    save,
    remove,
    removeAll,
    start,
    stop,
    status,
    lastError,
    subscribe,
    sleep,
    wake,
    diagnostics
};

// The older generations a user's diagnostics keep beside the current file.
inline constexpr int diagnosticGenerations = 3;

std::string_view methodName(Method method);

struct Request {
    std::int64_t id = 0;
    Method method = Method::version;
    // remove, start, stop, status, lastError
    std::string configurationId;
    // save
    std::optional<TunnelConfiguration> configuration;
    // start
    StartOptions options;
    // diagnostics: which file (0 the current one, 1-3 older) of whose tunnels (none: the caller's)
    int generation = 0;
    std::optional<std::uint32_t> uid;
};

// Parses one line (without its line feed). Throws RequestError.
Request parseRequest(std::string_view line);

// Lines to send, each ending in a line feed.
std::string resultLine(std::int64_t id, const nlohmann::ordered_json& result);
std::string errorLine(const std::optional<std::int64_t>& id, const ServiceError& error);
std::string statusEventLine(const std::string& configurationId, VPNStatus status);

}  // namespace kelvo::tunnel::service
