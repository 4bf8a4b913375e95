// The keychain backends' contract, on the in-memory store (through the worker thread, as the
// application calls it) and for a Secret Service that cannot be reached.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "Platform/app/KeychainBackend.h"
#include "Platform/app/MemoryKeychain.h"
#include "Platform/app/SecretServiceKeychain.h"
#include "Platform/core/Errors.h"
#include "tests/Platform/app/AppTestSupport.h"

namespace kelvo {
namespace {

using K = KeychainBackend;

// Takes one key through its whole life. A read or update on an empty store gives itemNotFound,
// because update never creates an item. A second add gives duplicateItem and keeps the first
// value. Removing twice gives itemNotFound the second time.
TEST(MemoryKeychainTest, FollowsTheKeychainContractOnTheWorkerThread) {
    auto store = std::make_shared<MemoryKeychain>();
    // first holds zero and 0xff bytes, so the check shows data comes back as raw bytes, not text.
    const Bytes first{0x00, 0x01, 0xff, 0x00}, second = toBytes("{\"v\":2}");
    EXPECT_EQ(test::await(K::copyMatchingAsync(store, "device-x", {})).status, keychain::itemNotFound);
    EXPECT_EQ(test::await(K::updateAsync(store, "device-x", first, {})), keychain::itemNotFound);
    EXPECT_EQ(test::await(K::addAsync(store, "device-x", first, {})), keychain::success);
    EXPECT_EQ(test::await(K::addAsync(store, "device-x", second, {})), keychain::duplicateItem);
    auto read = test::await(K::copyMatchingAsync(store, "device-x", {}));
    EXPECT_EQ(read.status, keychain::success);
    EXPECT_EQ(read.data, first);
    EXPECT_EQ(test::await(K::updateAsync(store, "device-x", second, {})), keychain::success);
    EXPECT_EQ(test::await(K::copyMatchingAsync(store, "device-x", {})).data, second);
    // The update replaced the value in place rather than adding a second item.
    EXPECT_EQ(store->itemCount(), 1u);
    EXPECT_EQ(test::await(K::removeAsync(store, "device-x", {})), keychain::success);
    EXPECT_EQ(test::await(K::removeAsync(store, "device-x", {})), keychain::itemNotFound);
}

// Every operation returns the injected status instead of doing its work. A failing read also
// carries no data.
TEST(MemoryKeychainTest, ToldToFailReportsThatStatusEverywhere) {
    auto store = std::make_shared<MemoryKeychain>();
    ASSERT_EQ(store->add("a", toBytes("x")), keychain::success);
    for (long status : {keychain::interactionNotAllowed, keychain::notAvailable}) {
        store->failWith(status);
        EXPECT_EQ(store->copyMatching("a").status, status);
        EXPECT_EQ(store->copyMatching("a").data, std::nullopt);
        EXPECT_EQ(store->update("a", toBytes("y")), status);
        EXPECT_EQ(store->add("b", toBytes("y")), status);
        EXPECT_EQ(store->remove("a"), status);
    }
    // Setting success again restores normal work, and the item added before the failures is still
    // there.
    store->failWith(keychain::success);
    EXPECT_EQ(store->copyMatching("a").data, toBytes("x"));
}

// A token cancelled before the call makes the async wrapper throw CancellationError rather than
// return a status.
TEST(MemoryKeychainTest, CancelledWaitThrowsCancellation) {
    auto store = std::make_shared<MemoryKeychain>();
    CancellationToken token;
    token.cancel();
    auto task = K::addAsync(store, "a", toBytes("x"), token);
    EXPECT_TRUE(test::errorOf<CancellationError>(task).has_value());
}

TEST(SecretServiceKeychainTest, UnreachableServiceIsNotAvailable) {
    // A session bus address that leads nowhere: every call reports the missing service.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvo-test-bus", 1);
    auto store = std::make_shared<SecretServiceKeychain>();
    // An unreachable service comes back as a notAvailable status, not as an exception.
    EXPECT_EQ(test::await(K::copyMatchingAsync(store, "device-x", {})).status, keychain::notAvailable);
    EXPECT_EQ(test::await(K::addAsync(store, "device-x", toBytes("x"), {})), keychain::notAvailable);
    EXPECT_EQ(test::await(K::removeAsync(store, "device-x", {})), keychain::notAvailable);
}

}  // namespace
}  // namespace kelvo
