// The keychain of tests and preview mode: items live in memory only. failWith(status) makes
// every call return that status (a locked keychain, no Secret Service) until failWith(0).
// Thread-safe.
#pragma once

#include <map>
#include <mutex>

#include "Platform/app/KeychainBackend.h"

namespace kelvo {

class MemoryKeychain final : public KeychainBackend {
public:
    KeychainReadResult copyMatching(const std::string& account) override;
    long update(const std::string& account, const Bytes& data) override;
    long add(const std::string& account, const Bytes& data) override;
    long remove(const std::string& account) override;

    void failWith(long status);
    std::size_t itemCount() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Bytes> items_;
    long failure_ = 0;
};

}  // namespace kelvo
