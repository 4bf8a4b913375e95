#include "KelvoMac/api/DeviceAccessError.h"

namespace kelvo {

const std::string& DeviceAccessError::localizedDescription() const noexcept {
    static const std::string noAccess = "This device no longer has access. Pair it again.";
    static const std::string gone = "This installation is no longer available. Scan a new setup code.";
    return value_ == installationUnavailable ? gone : noAccess;
}

}  // namespace kelvo
