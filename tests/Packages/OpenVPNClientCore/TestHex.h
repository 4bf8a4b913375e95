// Hex text to bytes, for the test vectors of the client core's tests.
#pragma once

#include <string>
#include <string_view>

#include "Packages/OpenVPNClientCore/Buffer.h"

namespace openvpn::test {

inline Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

}  // namespace openvpn::test
