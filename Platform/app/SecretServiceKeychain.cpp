/*
 * Maps the keychain calls onto libsecret. Each call gets the Secret Service connection, looks the
 * item up by its service and account attributes through find, then reads, replaces, deletes or
 * stores its secret synchronously. GLib objects, errors, values, tables and lists are held by
 * unique_ptrs with matching deleters, so each early return releases them. Every libsecret error
 * passes through statusFor, which logs it and turns it into a keychain status, and add searches
 * first so an existing item yields duplicateItem instead of a second copy.
 */
#include "Platform/app/SecretServiceKeychain.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "Platform/core/Log.h"

namespace kelvo {

namespace {

const log::Logger& logger() {
    static const log::Logger instance("org.brindlevpn.BrindleVPN", "Keychain");
    return instance;
}

const SecretSchema* schema() {
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = "KelvoVPN";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // The entry with a null name ends the attribute list.
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &value;
}

struct ErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;
struct ObjectDeleter {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct ValueDeleter {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct HashDeleter {
    void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
struct ListDeleter {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

// Keychain status of a libsecret failure. The reason goes to the log; no secret is in it.
long statusFor(const GError* error, const char* operation) {
    long status = keychain::notAvailable;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        status = keychain::interactionNotAllowed;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) status = keychain::interactionNotAllowed;
    logger().error(std::string(operation) + " failed (" + std::to_string(status) + "): " + error->message);
    return status;
}

std::unique_ptr<GHashTable, HashDeleter> attributesFor(const std::string& account) {
    // The table has no destroy functions, so it borrows its strings: account must outlive it,
    // which holds because find uses it only inside the call.
    std::unique_ptr<GHashTable, HashDeleter> attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(keychain::serviceName));
    g_hash_table_insert(attributes.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return attributes;
}

// The service connection with an open session (libsecret keeps one per process).
SecretService* service(long& status) {
    GError* raw = nullptr;
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    // On success status is left as the caller set it; the returned connection is owned by the
    // caller's unique_ptr.
    if (error) status = statusFor(error.get(), "Connecting to the Secret Service");
    return s;
}

// Finds the account's item, unlocking it when `unlock` is set. Status itemNotFound when there
// is none, interactionNotAllowed when it stays locked.
std::unique_ptr<SecretItem, ObjectDeleter> find(SecretService* s, const std::string& account, bool unlock,
                                                bool loadSecret, long& status) {
    int flags = SECRET_SEARCH_NONE;
    if (unlock) flags |= SECRET_SEARCH_UNLOCK;
    if (loadSecret) flags |= SECRET_SEARCH_LOAD_SECRETS;
    GError* raw = nullptr;
    auto attributes = attributesFor(account);
    std::unique_ptr<GList, ListDeleter> items(secret_service_search_sync(
        s, schema(), attributes.get(), static_cast<SecretSearchFlags>(flags), nullptr, &raw));
    ErrorPtr error(raw);
    if (error) {
        status = statusFor(error.get(), "Searching the Secret Service");
        return nullptr;
    }
    // An empty GList is a null pointer, so no match means itemNotFound.
    if (!items) {
        status = keychain::itemNotFound;
        return nullptr;
    }
    // Takes its own reference to the first match before the list and all its items are released;
    // any further matches are ignored.
    auto* item = static_cast<SecretItem*>(g_object_ref(items->data));
    std::unique_ptr<SecretItem, ObjectDeleter> result(item);
    // Asked to unlock but still locked: reported as interactionNotAllowed, not as an error.
    if (unlock && secret_item_get_locked(item)) {
        status = keychain::interactionNotAllowed;
        return nullptr;
    }
    status = keychain::success;
    return result;
}

std::unique_ptr<SecretValue, ValueDeleter> valueOf(const Bytes& data) {
    return std::unique_ptr<SecretValue, ValueDeleter>(secret_value_new(
        reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()), "application/octet-stream"));
}

}  // namespace

KeychainReadResult SecretServiceKeychain::copyMatching(const std::string& account) {
    long status = keychain::success;
    std::unique_ptr<SecretService, ObjectDeleter> s(service(status));
    if (!s) return {status, std::nullopt};
    // The search both unlocks and loads the secret, so secret_item_get_secret can return it
    // without a further call; a missing value is treated as still locked.
    auto item = find(s.get(), account, true, true, status);
    if (!item) return {status, std::nullopt};
    std::unique_ptr<SecretValue, ValueDeleter> value(secret_item_get_secret(item.get()));
    if (!value) return {keychain::interactionNotAllowed, std::nullopt};
    gsize length = 0;
    // The pointer points into value, so the bytes are copied into Bytes before value is released.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &length));
    return {keychain::success, Bytes(bytes, bytes + length)};
}

long SecretServiceKeychain::update(const std::string& account, const Bytes& data) {
    long status = keychain::success;
    std::unique_ptr<SecretService, ObjectDeleter> s(service(status));
    if (!s) return status;
    auto item = find(s.get(), account, true, false, status);
    if (!item) return status;
    auto value = valueOf(data);
    GError* raw = nullptr;
    secret_item_set_secret_sync(item.get(), value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    return error ? statusFor(error.get(), "Updating a Secret Service item") : keychain::success;
}

long SecretServiceKeychain::add(const std::string& account, const Bytes& data) {
    long status = keychain::success;
    std::unique_ptr<SecretService, ObjectDeleter> s(service(status));
    if (!s) return status;
    // Searched without unlocking, so a locked existing item still counts as a duplicate; any
    // status other than itemNotFound is a failed search.
    if (find(s.get(), account, false, false, status)) return keychain::duplicateItem;
    if (status != keychain::itemNotFound) return status;
    auto value = valueOf(data);
    auto label = "Brindle VPN (" + account + ")";
    GError* raw = nullptr;
    // The attribute varargs are name, value pairs ended by nullptr, matching the schema's two
    // attributes.
    secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw,
                                      "service", keychain::serviceName, "account", account.c_str(), nullptr);
    ErrorPtr error(raw);
    return error ? statusFor(error.get(), "Adding a Secret Service item") : keychain::success;
}

long SecretServiceKeychain::remove(const std::string& account) {
    long status = keychain::success;
    std::unique_ptr<SecretService, ObjectDeleter> s(service(status));
    if (!s) return status;
    // The item is unlocked before deletion, as for update.
    auto item = find(s.get(), account, true, false, status);
    if (!item) return status;
    GError* raw = nullptr;
    secret_item_delete_sync(item.get(), nullptr, &raw);
    ErrorPtr error(raw);
    return error ? statusFor(error.get(), "Deleting a Secret Service item") : keychain::success;
}

}  // namespace kelvo
