/*
 * Fixes the what() text at construction: the description, or for an empty one, say domain "net"
 * and code 5, "The operation couldn’t be completed. (net error 5.)".
 */
#include "Platform/tunnel/TunnelError.h"

namespace kelvo::tunnel {

TunnelError::TunnelError(std::string domain, long code, std::string description)
    : domain_(std::move(domain)), code_(code), description_(std::move(description)) {
    text_ = description_.empty()
                ? "The operation couldn’t be completed. (" + domain_ + " error " + std::to_string(code_) + ".)"
                : description_;
}

}  // namespace kelvo::tunnel
