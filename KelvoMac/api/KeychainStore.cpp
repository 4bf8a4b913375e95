#include "KelvoMac/api/KeychainStore.h"

#include <mutex>

#include "Platform/app/SecretServiceKeychain.h"
#include "Platform/core/Bundle.h"
#include "Platform/core/Errors.h"

namespace kelvo::KeychainStore {
namespace {

std::mutex backendMutex;
std::shared_ptr<KeychainBackend>& backendSlot() {
    static std::shared_ptr<KeychainBackend> slot;
    return slot;
}

KelvoError readFailure() {
    return KelvoError("Credentials are unavailable. Unlock your device and try again.");
}

KelvoError saveFailure(long status) {
    return KelvoError("Could not save credentials to the Keychain (" + std::to_string(status) +
                      "). Check the app’s signing and Keychain entitlement.");
}

std::optional<Bytes> readResult(const KeychainReadResult& result) {
    if (result.status == keychain::success) return result.data;
    if (result.status == keychain::itemNotFound) return std::nullopt;
    throw readFailure();
}

}  // namespace

namespace {
std::shared_ptr<KeychainBackend> chosen(std::shared_ptr<KeychainBackend> keychain) {
    return keychain ? std::move(keychain) : backend();
}
}  // namespace

std::shared_ptr<KeychainBackend> backend() {
    std::lock_guard lock(backendMutex);
    auto& slot = backendSlot();
    if (!slot) slot = std::make_shared<SecretServiceKeychain>();
    return slot;
}

void setBackend(std::shared_ptr<KeychainBackend> value) {
    std::lock_guard lock(backendMutex);
    backendSlot() = std::move(value);
}

KeychainQuery query(const std::string& account, bool shared) {
    KeychainQuery q;
    q.service = keychain::serviceName;
    q.account = account;
    if (shared) q.accessGroup = Bundle::main().string("KelvoKeychainGroup");
    return q;
}

std::optional<Bytes> read(const std::string& account, bool shared, std::shared_ptr<KeychainBackend> keychain) {
    // The access group is a platform notion the Secret Service has no counterpart for: the
    // account alone names the item.
    return readResult(chosen(std::move(keychain))->copyMatching(query(account, shared).account));
}

void save(const Bytes& data, const std::string& account, bool shared, std::shared_ptr<KeychainBackend> keychain) {
    const auto q = query(account, shared);
    auto store = chosen(std::move(keychain));
    auto status = store->update(q.account, data);
    if (status == keychain::itemNotFound) status = store->add(q.account, data);
    if (status != keychain::success) throw saveFailure(status);
}

long deleteItem(const KeychainQuery& q, std::shared_ptr<KeychainBackend> keychain) {
    return chosen(std::move(keychain))->remove(q.account);
}

QCoro::Task<std::optional<Bytes>> readAsync(std::string account, bool shared, CancellationToken token,
                                            std::shared_ptr<KeychainBackend> keychain) {
    const auto q = query(account, shared);
    auto result = co_await KeychainBackend::copyMatchingAsync(chosen(std::move(keychain)), q.account, token);
    co_return readResult(result);
}

QCoro::Task<> saveAsync(Bytes data, std::string account, bool shared, CancellationToken token,
                        std::shared_ptr<KeychainBackend> keychain) {
    const auto q = query(account, shared);
    auto store = chosen(std::move(keychain));
    auto status = co_await KeychainBackend::updateAsync(store, q.account, data, token);
    if (status == keychain::itemNotFound) status = co_await KeychainBackend::addAsync(store, q.account, data, token);
    if (status != keychain::success) throw saveFailure(status);
}

QCoro::Task<long> deleteItemAsync(KeychainQuery q, CancellationToken token, std::shared_ptr<KeychainBackend> keychain) {
    co_return co_await KeychainBackend::removeAsync(chosen(std::move(keychain)), q.account, token);
}

}  // namespace kelvo::KeychainStore
