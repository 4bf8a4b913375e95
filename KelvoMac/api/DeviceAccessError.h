// The three access failures of the control API that the application model handles itself
// (asking to pair again, or to set up a new installation) instead of showing a sentence.
#pragma once

#include <exception>
#include <string>

namespace kelvo {

class DeviceAccessError : public std::exception {
public:
    enum Case {
        pairingRequired,          // the backend revoked this device's access
        authenticationDenied,     // a device-scoped request was refused
        installationUnavailable,  // the installation is gone
    };

    explicit DeviceAccessError(Case value) noexcept : value_(value) {}

    Case value() const noexcept { return value_; }
    // The sentence shown for the failure.
    const std::string& localizedDescription() const noexcept;
    const char* what() const noexcept override { return localizedDescription().c_str(); }

    friend bool operator==(const DeviceAccessError& a, const DeviceAccessError& b) noexcept {
        return a.value_ == b.value_;
    }

private:
    Case value_;
};

}  // namespace kelvo
