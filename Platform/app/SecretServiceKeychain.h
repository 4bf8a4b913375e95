// The keychain on the desktop's Secret Service (libsecret): items of the schema "KelvoVPN"
// with the attributes "service" = "KelvoVPN" and "account" = the item's name, stored as binary
// secrets in the default collection. A locked collection is unlocked through the desktop's
// prompt; a refused unlock reports interactionNotAllowed, an unreachable service notAvailable.
// There is no fallback store. Blocking: call it through the ...Async functions.
#pragma once

#include "Platform/app/KeychainBackend.h"

namespace kelvo {

class SecretServiceKeychain final : public KeychainBackend {
public:
    KeychainReadResult copyMatching(const std::string& account) override;
    long update(const std::string& account, const Bytes& data) override;
    long add(const std::string& account, const Bytes& data) override;
    long remove(const std::string& account) override;
};

}  // namespace kelvo
