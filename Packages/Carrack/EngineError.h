// The engine's errors: domain "Carrack" with fixed codes.
#pragma once

#include <string>

#include "Platform/tunnel/TunnelError.h"

namespace kelvo::carrack {

// Every error built by makeEngineError carries this domain, and a handler tells engine errors
// apart by the domain together with the numeric code.
inline constexpr const char* engineErrorDomain = "Carrack";

namespace engineText {
inline constexpr const char* cannotConnect = "Can’t connect to the VPN. Try again.";
inline constexpr const char* invalidProfile = "Invalid VPN profile. Reconnect.";
inline constexpr const char* cancelled = "Connection cancelled.";
}  // namespace engineText

namespace engineCode {
// These numbers form part of each error's identity, so changing one changes which error a handler
// sees.
inline constexpr long profileSize = 1;
inline constexpr long profileRejected = 2;
inline constexpr long busy = 3;
inline constexpr long connectFailed = 4;
inline constexpr long connectEnded = 5;
inline constexpr long fatalEvent = 6;
inline constexpr long settingsRefused = 3072;
}  // namespace engineCode

// The description defaults to empty: makeEngineError(engineCode::busy) yields domain "Carrack" and
// code 3 with no text.
inline tunnel::TunnelError makeEngineError(long code, std::string description = {}) {
    return tunnel::TunnelError(engineErrorDomain, code, std::move(description));
}

}  // namespace kelvo::carrack
