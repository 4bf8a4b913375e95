// User defaults on QSettings and in memory: typed values survive a new instance, keys are
// taken literally, and typed reads refuse other kinds.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>

#include "Platform/app/UserDefaults.h"
#include "tests/Platform/app/AppTestSupport.h"

namespace kelvo {
namespace {

// Parameter 0: QSettings, 1: memory. Each open() is a new instance over the same store, so
// writing through one and reading through another is a restart for QSettings.
class UserDefaultsTest : public ::testing::TestWithParam<int> {
protected:
    QTemporaryDir dir;
    std::shared_ptr<MemoryUserDefaults> memory = std::make_shared<MemoryUserDefaults>();

    std::unique_ptr<UserDefaults> open() {
        if (GetParam() == 0) return std::make_unique<SettingsUserDefaults>(dir.filePath("defaults.ini").toStdString());
        struct Shared final : UserDefaults {
            std::shared_ptr<MemoryUserDefaults> m;
            std::optional<Value> value(const std::string& k) const override { return m->value(k); }
            void set(const std::string& k, Value v) override { m->set(k, std::move(v)); }
            void remove(const std::string& k) override { m->remove(k); }
        };
        auto s = std::make_unique<Shared>();
        s->m = memory;
        return s;
    }
};

TEST_P(UserDefaultsTest, ValuesKeepTheirKindAcrossInstances) {
    Bytes deployment = toBytes("{\"apiURL\":\"https://x/\",\"region\":\"us-west-2\"}");
    deployment.push_back(0);
    {
        auto d = open();
        d->setData("deployment-v1", deployment);
        d->setBoolean("wantsConnection", true);
        d->setString("pendingStartID", "0C6E5B5E-6C55-4F1E-9B0A-3F3E2D1C0B0A");
        d->setString("selectedRegion", "true");
        d->setInteger("count", -42);
        d->setNumber("compactMainWindowSizeV2", 412.5);
        d->setString("a/b", "slash");
        d->setString("empty", "");
    }
    auto d = open();
    EXPECT_EQ(d->data("deployment-v1"), deployment);
    EXPECT_EQ(d->boolean("wantsConnection"), true);
    EXPECT_EQ(d->string("pendingStartID"), "0C6E5B5E-6C55-4F1E-9B0A-3F3E2D1C0B0A");
    EXPECT_EQ(d->string("selectedRegion"), "true");
    EXPECT_EQ(d->integer("count"), -42);
    EXPECT_EQ(d->number("compactMainWindowSizeV2"), 412.5);
    EXPECT_EQ(d->string("a/b"), "slash");
    EXPECT_EQ(d->string("a"), std::nullopt);
    EXPECT_EQ(d->string("empty"), "");
    EXPECT_TRUE(d->contains("empty"));

    // Typed reads of another kind give nothing.
    EXPECT_EQ(d->string("wantsConnection"), std::nullopt);
    EXPECT_EQ(d->data("pendingStartID"), std::nullopt);
    EXPECT_EQ(d->boolean("pendingStartID"), std::nullopt);
    EXPECT_EQ(d->boolean("count"), true);
    EXPECT_EQ(d->string("missing"), std::nullopt);

    d->remove("pendingStartID");
    d->remove("never-written");
    EXPECT_FALSE(open()->contains("pendingStartID"));
    EXPECT_TRUE(open()->contains("wantsConnection"));
}

INSTANTIATE_TEST_SUITE_P(Stores, UserDefaultsTest, ::testing::Values(0, 1),
                         [](const auto& param) { return param.param == 0 ? "QSettings" : "Memory"; });

}  // namespace
}  // namespace kelvo
