// The Secret Service keychain against a real gnome-keyring-daemon in a private D-Bus session
// (run through with-secret-service.sh): item round trips, statuses and the stored attributes.
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "Platform/app/KeychainBackend.h"
#include "Platform/app/SecretServiceKeychain.h"
#include "Platform/core/Errors.h"
#include "tests/Platform/app/AppTestSupport.h"

namespace kelvo {
namespace {

using K = KeychainBackend;

// Each test uses an account named after itself and removes it before and after, so a leftover item
// from an aborted run cannot turn add into duplicateItem.
class SecretServiceKeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        account = std::string("kelvo-test-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The status is ignored: itemNotFound is expected when the keyring is already clean.
        test::await(K::removeAsync(store, account, {}));
    }
    void TearDown() override { test::await(K::removeAsync(store, account, {})); }

    // Held by shared_ptr because the static async helpers of KeychainBackend take the store that
    // way.
    std::shared_ptr<SecretServiceKeychain> store = std::make_shared<SecretServiceKeychain>();
    std::string account;
};

TEST_F(SecretServiceKeychainTest, ItemsRoundTripWithTheKeychainStatuses) {
    // Zero bytes and 0xff check that the secret is kept as raw bytes, not cut at the first zero.
    Bytes binary{0x00, 0x10, 0xff, 0x00, 0x7f};
    auto missing = test::await(K::copyMatchingAsync(store, account, {}));
    EXPECT_EQ(missing.status, keychain::itemNotFound);
    EXPECT_EQ(missing.data, std::nullopt);
    // Updating a missing item does not create it.
    EXPECT_EQ(test::await(K::updateAsync(store, account, binary, {})), keychain::itemNotFound);
    EXPECT_EQ(test::await(K::addAsync(store, account, binary, {})), keychain::success);
    // A second add for the same account is refused and the first value stays, as the next read
    // shows.
    EXPECT_EQ(test::await(K::addAsync(store, account, toBytes("again"), {})), keychain::duplicateItem);
    EXPECT_EQ(test::await(K::copyMatchingAsync(store, account, {})).data, binary);

    auto json = toBytes(R"({"sessionId":"s","expiresAt":1.5})");
    EXPECT_EQ(test::await(K::updateAsync(store, account, json, {})), keychain::success);
    auto read = test::await(K::copyMatchingAsync(store, account, {}));
    EXPECT_EQ(read.status, keychain::success);
    EXPECT_EQ(read.data, json);

    // Removal is not repeatable: the second call finds nothing.
    EXPECT_EQ(test::await(K::removeAsync(store, account, {})), keychain::success);
    EXPECT_EQ(test::await(K::removeAsync(store, account, {})), keychain::itemNotFound);
    EXPECT_EQ(test::await(K::copyMatchingAsync(store, account, {})).status, keychain::itemNotFound);
}

// The synchronous calls: removing one account leaves the item of the other untouched.
TEST_F(SecretServiceKeychainTest, AccountsAreSeparateItems) {
    auto other = account + "-signing";
    EXPECT_EQ(store->add(account, toBytes("one")), keychain::success);
    EXPECT_EQ(store->add(other, toBytes("two")), keychain::success);
    EXPECT_EQ(store->copyMatching(account).data, toBytes("one"));
    EXPECT_EQ(store->copyMatching(other).data, toBytes("two"));
    EXPECT_EQ(store->remove(other), keychain::success);
    EXPECT_EQ(store->copyMatching(account).data, toBytes("one"));
}

TEST_F(SecretServiceKeychainTest, ItemCarriesTheSchemaAndAttributesOtherToolsFind) {
    ASSERT_EQ(store->add(account, toBytes("secret")), keychain::success);
    // Look the item up the way any Secret Service client would: by its attributes alone.
    GError* error = nullptr;
    // Goes straight to libsecret, not through the store, to see what any other client of the
    // service would find.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_EQ(error, nullptr);
    // The table is built without free functions, so it only borrows its keys and values; account
    // must outlive it.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("KelvoVPN"));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("xdg:schema"), const_cast<char*>("KelvoVPN"));
    GList* items = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    ASSERT_EQ(error, nullptr);
    // Exactly one item carries all three attributes.
    EXPECT_EQ(g_list_length(items), 1u);
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    g_object_unref(service);
}

TEST_F(SecretServiceKeychainTest, LockedKeyringWhoseUnlockCannotBeAskedIsInteractionNotAllowed) {
    ASSERT_EQ(store->add(account, toBytes("secret")), keychain::success);
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_EQ(error, nullptr);
    GList* collections = secret_service_get_collections(service);
    // Locks every collection of the service; at least one must report locked.
    ASSERT_GE(secret_service_lock_sync(service, collections, nullptr, nullptr, &error), 1);
    ASSERT_EQ(error, nullptr);
    // No prompter exists in this session: the unlock is refused. (This test runs with a keyring
    // of its own, see CMakeLists.txt.)
    EXPECT_EQ(store->copyMatching(account).status, keychain::interactionNotAllowed);
    // Update and remove also need the keyring unlocked, so they fail with the same status.
    EXPECT_EQ(store->update(account, toBytes("new")), keychain::interactionNotAllowed);
    EXPECT_EQ(store->remove(account), keychain::interactionNotAllowed);
    // The collection list and service are released only after the store calls.
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
}

}  // namespace
}  // namespace kelvo
