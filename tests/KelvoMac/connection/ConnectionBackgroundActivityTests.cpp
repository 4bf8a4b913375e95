#include <gtest/gtest.h>

#include "KelvoMac/connection/ConnectionBackgroundActivity.h"
#include "KelvoMac/connection/ForegroundOperation.h"

namespace kelvo {
namespace {

TEST(ConnectionBackgroundActivity, HoldsOneTokenWhileAConnectionIsWanted) {
    ConnectionBackgroundActivity activity;
    int begun = 0;
    int suspended = 0;
    std::function<void()> expire;
    activity.setBegin([&](std::function<void()> expiration) {
        ++begun;
        expire = std::move(expiration);
        return std::make_shared<ForegroundOperation>();
    });
    activity.setOnSuspension([&] { ++suspended; });

    activity.setConnecting(true);
    auto token = activity.operation();
    activity.setConnecting(true);
    EXPECT_EQ(begun, 1);
    EXPECT_EQ(activity.operation(), token);

    activity.setConnecting(false);
    EXPECT_FALSE(activity.holdsToken());
    EXPECT_EQ(suspended, 0);  // in the foreground nothing is suspended

    activity.setConnecting(true);
    expire();
    EXPECT_FALSE(activity.holdsToken());
    activity.enterForeground();  // still connecting: a new token
    EXPECT_EQ(begun, 3);
    EXPECT_TRUE(activity.isForeground());
}

TEST(ConnectionBackgroundActivity, TheDefaultTokenNeverExpires) {
    ConnectionBackgroundActivity activity;
    activity.setConnecting(true);
    ASSERT_TRUE(activity.holdsToken());
    EXPECT_TRUE(activity.operation()->isActive());
}

}  // namespace
}  // namespace kelvo
