// The secret store under the keychain helpers: generic-password items of the service
// "KelvoVPN" addressed by an account name, holding raw bytes. Each call returns a keychain
// status (kelvo::keychain in Platform/core/Errors.h, plus duplicateItem for add).
//
// The blocking calls may run on any thread but must not run on the main thread for the Secret
// Service (they wait on D-Bus and possibly on an unlock prompt). The ...Async functions run them
// one at a time, in order, on a worker thread and resume the caller on the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "Platform/app/CancellationToken.h"
#include "Platform/core/Bytes.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace keychain {
// The service name every item of the application carries.
inline constexpr const char* serviceName = "KelvoVPN";
// An add for an account that already has an item.
inline constexpr long duplicateItem = -25299;
}  // namespace keychain

struct KeychainReadResult {
    long status = 0;
    std::optional<Bytes> data;  // set when status is 0
};

class KeychainBackend {
public:
    virtual ~KeychainBackend() = default;

    // The item's bytes; itemNotFound when there is none.
    virtual KeychainReadResult copyMatching(const std::string& account) = 0;
    // Replaces the bytes of an existing item; itemNotFound when there is none.
    virtual long update(const std::string& account, const Bytes& data) = 0;
    // Creates the item; duplicateItem when it already exists.
    virtual long add(const std::string& account, const Bytes& data) = 0;
    // Deletes the item; itemNotFound when there is none.
    virtual long remove(const std::string& account) = 0;

    // The same calls on the keychain worker thread. A cancelled token ends the wait with
    // CancellationError; the call itself still completes in the background.
    static QCoro::Task<KeychainReadResult> copyMatchingAsync(std::shared_ptr<KeychainBackend> backend,
                                                             std::string account, CancellationToken token);
    static QCoro::Task<long> updateAsync(std::shared_ptr<KeychainBackend> backend, std::string account, Bytes data,
                                         CancellationToken token);
    static QCoro::Task<long> addAsync(std::shared_ptr<KeychainBackend> backend, std::string account, Bytes data,
                                      CancellationToken token);
    static QCoro::Task<long> removeAsync(std::shared_ptr<KeychainBackend> backend, std::string account,
                                         CancellationToken token);
};

}  // namespace kelvo
