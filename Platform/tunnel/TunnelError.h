// An error of the tunnel service's layers: a domain, a code and an optional description, the
// way the engine and the provider report failures to each other and to the provider's caller.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace kelvo::tunnel {

class TunnelError : public std::exception {
public:
    TunnelError(std::string domain, long code, std::string description = {});

    const std::string& domain() const noexcept { return domain_; }
    long code() const noexcept { return code_; }
    // The localized description; empty when the error was made without one.
    const std::string& description() const noexcept { return description_; }
    bool hasDescription() const noexcept { return !description_.empty(); }
    // The description, or a generic sentence naming domain and code.
    const char* what() const noexcept override { return text_.c_str(); }

    bool operator==(const TunnelError& other) const {
        return domain_ == other.domain_ && code_ == other.code_ && description_ == other.description_;
    }

private:
    std::string domain_;
    long code_;
    std::string description_;
    std::string text_;
};

using ErrorCompletion = std::function<void(std::optional<TunnelError>)>;

}  // namespace kelvo::tunnel
