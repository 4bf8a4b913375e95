/*
 * Keeps keychain items in a map from account to bytes, with each call holding the one mutex so
 * calls from different threads do not interleave.
 */
#include "Platform/app/MemoryKeychain.h"

#include "Platform/core/Errors.h"

namespace kelvo {

KeychainReadResult MemoryKeychain::copyMatching(const std::string& account) {
    std::lock_guard lock(mutex_);
    // A forced status set by failWith is checked before the items, so it wins even for an account
    // that exists.
    if (failure_ != 0) return {failure_, std::nullopt};
    auto it = items_.find(account);
    if (it == items_.end()) return {keychain::itemNotFound, std::nullopt};
    return {keychain::success, it->second};
}

long MemoryKeychain::update(const std::string& account, const Bytes& data) {
    std::lock_guard lock(mutex_);
    if (failure_ != 0) return failure_;
    auto it = items_.find(account);
    if (it == items_.end()) return keychain::itemNotFound;
    it->second = data;
    return keychain::success;
}

long MemoryKeychain::add(const std::string& account, const Bytes& data) {
    std::lock_guard lock(mutex_);
    if (failure_ != 0) return failure_;
    // emplace leaves an existing item untouched and reports false, so add never overwrites: adding
    // an existing account returns duplicateItem.
    return items_.emplace(account, data).second ? keychain::success : keychain::duplicateItem;
}

long MemoryKeychain::remove(const std::string& account) {
    std::lock_guard lock(mutex_);
    if (failure_ != 0) return failure_;
    return items_.erase(account) ? keychain::success : keychain::itemNotFound;
}

void MemoryKeychain::failWith(long status) {
    std::lock_guard lock(mutex_);
    failure_ = status;
}

std::size_t MemoryKeychain::itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace kelvo
