#include "Platform/core/Log.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
struct Captured {
    std::string subsystem, category, message;
    kelvo::log::Level level;
};
class CaptureSink : public kelvo::log::Sink {
public:
    void write(const kelvo::log::Record& r) override {
        records.push_back({std::string(r.subsystem), std::string(r.category), std::string(r.message), r.level});
    }
    std::vector<Captured> records;
};
}  // namespace

TEST(Log, recordsReachTheSinkAboveTheMinimumLevel) {
    auto sink = std::make_shared<CaptureSink>();
    kelvo::log::setSink(sink);
    kelvo::log::setMinimumLevel(kelvo::log::Level::Info);
    kelvo::log::Logger logger("org.brindlevpn", "Installation");
    logger.debug("hidden");
    logger.info("Request started: plan");
    logger.error("Transport failed");
    kelvo::log::setSink(nullptr);

    ASSERT_EQ(sink->records.size(), 2u);
    EXPECT_EQ(sink->records[0].subsystem, "org.brindlevpn");
    EXPECT_EQ(sink->records[0].category, "Installation");
    EXPECT_EQ(sink->records[0].message, "Request started: plan");
    EXPECT_EQ(sink->records[1].level, kelvo::log::Level::Error);
}
