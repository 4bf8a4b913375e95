// The error types both processes share. Operations report failures by throwing one of these.
#pragma once

#include <stdexcept>
#include <string>

namespace kelvo {

// A failure the user may see: one finished English sentence, shown unchanged.
class KelvoError : public std::exception {
public:
    explicit KelvoError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The distinct error of a cancelled task. It is never shown to the user.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "The operation was cancelled."; }
};

// A failure of a platform layer that carries the platform's number, so the callers can compare
// and record it as the system always has (transport codes such as -1001, keychain statuses such
// as -25300, file codes such as 260).
class PlatformError : public std::exception {
public:
    enum class Domain { Transport, Keychain, File };

    PlatformError(Domain domain, long code, std::string description)
        : domain_(domain), code_(code), description_(std::move(description)) {}

    Domain domain() const noexcept { return domain_; }
    long code() const noexcept { return code_; }
    // One short English sentence for the code.
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Domain domain_;
    long code_;
    std::string description_;
};

// Transport codes of the HTTP and WebSocket layers.
namespace transport {
inline constexpr long cancelled = -999;
inline constexpr long timedOut = -1001;
inline constexpr long cannotFindHost = -1003;
inline constexpr long cannotConnectToHost = -1004;
inline constexpr long networkConnectionLost = -1005;
inline constexpr long notConnectedToInternet = -1009;
inline constexpr long badServerResponse = -1011;
inline constexpr long cannotParseResponse = -1017;
inline constexpr long secureConnectionFailed = -1200;
inline constexpr long serverCertificateUntrusted = -1202;
}  // namespace transport

// Keychain statuses of the secret store.
namespace keychain {
inline constexpr long success = 0;
inline constexpr long itemNotFound = -25300;
inline constexpr long notAvailable = -25291;
inline constexpr long interactionNotAllowed = -25308;
}  // namespace keychain

// File codes.
namespace file {
inline constexpr long noSuchFile = 4;
inline constexpr long readNoSuchFile = 260;
inline constexpr long readUnknown = 256;
inline constexpr long writeUnknown = 512;
inline constexpr long writeNoPermission = 513;
}  // namespace file

}  // namespace kelvo
