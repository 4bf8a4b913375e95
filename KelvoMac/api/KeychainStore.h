// The one way the application keeps secrets and resumable records: generic-password items of
// the service "KelvoVPN", each addressed by an account name, holding raw bytes. The store keeps
// no state of its own; the items live in the process's keychain backend (the Secret Service, or
// memory in tests and preview mode).
//
// The plain calls block on the backend and may run on any thread; with the Secret Service they
// belong off the main thread. The ...Async calls run on the backend's worker and resume on the
// main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "Platform/app/CancellationToken.h"
#include "Platform/app/KeychainBackend.h"
#include "Platform/core/Bytes.h"

namespace kelvo {

// The attributes that address one item.
struct KeychainQuery {
    std::string itemClass = "genericPassword";
    std::string service;
    std::string account;
    bool useDataProtectionKeychain = true;
    std::optional<std::string> accessGroup;  // only for a shared item on a build that names a group

    friend bool operator==(const KeychainQuery&, const KeychainQuery&) = default;
};

namespace KeychainStore {

// The query of an item. With `shared`, the Bundle value KelvoKeychainGroup (when present) names
// the access group; a private query never carries one. Never fails.
KeychainQuery query(const std::string& account, bool shared);

// Every call takes the keychain to use last; without one (null) it is the process's backend().
// A model that keeps its own keychain (tests of two devices in one process) passes it down.

// The item's bytes, or nothing when there is none. Any other failure throws KelvoError
// "Credentials are unavailable. Unlock your device and try again.".
std::optional<Bytes> read(const std::string& account, bool shared, std::shared_ptr<KeychainBackend> keychain = {});
// Replaces the item's bytes, or creates it. Throws KelvoError "Could not save credentials to the
// Keychain (<status>). Check the app’s signing and Keychain entitlement.".
void save(const Bytes& data, const std::string& account, bool shared, std::shared_ptr<KeychainBackend> keychain = {});
// The keychain's delete call: the status of removing the item the query names (0, -25300 when
// there was none, another status on failure). The caller decides what a status means.
long deleteItem(const KeychainQuery& query, std::shared_ptr<KeychainBackend> keychain = {});

QCoro::Task<std::optional<Bytes>> readAsync(std::string account, bool shared, CancellationToken token,
                                            std::shared_ptr<KeychainBackend> keychain = {});
QCoro::Task<> saveAsync(Bytes data, std::string account, bool shared, CancellationToken token,
                        std::shared_ptr<KeychainBackend> keychain = {});
QCoro::Task<long> deleteItemAsync(KeychainQuery query, CancellationToken token,
                                  std::shared_ptr<KeychainBackend> keychain = {});

// The backend every call uses: the Secret Service unless the process set another one (tests and
// preview mode set a MemoryKeychain) before it first uses the store.
std::shared_ptr<KeychainBackend> backend();
void setBackend(std::shared_ptr<KeychainBackend> backend);

}  // namespace KeychainStore
}  // namespace kelvo
