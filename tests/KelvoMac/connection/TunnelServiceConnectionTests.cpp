// The application's connection reads whatever the tunnel service may send: a store filled to each
// of its limits through the socket loads whole through the application's own connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Platform/app/TunnelProviderManager.h"
#include "Platform/tunnel/service/ServiceProtocol.h"
#include "tests/KelvoMac/connection/TunnelTestSupport.h"
#include "tests/Platform/tunnel/service/SocketClient.h"
#include "tests/Platform/tunnel/service/WireConfiguration.h"

namespace kelvo::connectiontest {
namespace {

using tunnel::testing::Client;
using Json = nlohmann::ordered_json;

// The configuration the application saves, padded with provider values so that the service
// writes it in exactly `bytes` (its id included).
Json configurationOfSize(std::size_t bytes) {
    Json c = tunnel::testing::wireConfiguration("198.51.100.7", {{"address", "198.51.100.7"}, {"sessionId", "S1"}});
    c["id"] = std::string(36, 'I');  // counted in the size, taken out before saving
    auto& values = c["protocolConfiguration"]["providerConfiguration"];
    std::string last;
    for (int i = 0; c.dump().size() < bytes; ++i) {
        const auto room = bytes - c.dump().size();
        if (room < 32 && !last.empty()) {
            values[last] = values[last].get<std::string>() + std::string(room, 'x');
            continue;
        }
        last = "p" + std::to_string(i);
        values[last] = "";
        values[last] = std::string(std::min<std::size_t>(bytes - c.dump().size(), 4000), 'x');
    }
    c.erase("id");
    return c;
}

class TunnelServiceConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        service.start();
        connection = std::make_shared<TunnelServiceConnection>(service.socket(), scheduler);
        driver = std::make_unique<TunnelDriver>(scheduler, service, connection);
    }

    VirtualSleepScheduler scheduler;
    InProcessTunnelService service;
    std::shared_ptr<TunnelServiceConnection> connection;
    std::unique_ptr<TunnelDriver> driver;
};

TEST_F(TunnelServiceConnectionTest, AStoreFilledToEachLimitLoadsWhole) {
    struct Case {
        const char* limit;
        std::size_t bytes;  // of each configuration as the service writes it
        std::size_t count;  // that fit
        const char* refusal;
    };
    const Case cases[] = {
        {"count", tunnel::configurationLimits::storeBytes / tunnel::configurationLimits::configurations,
         tunnel::configurationLimits::configurations, "The service keeps no more tunnel configurations."},
        {"bytes", tunnel::configurationLimits::configurationBytes,
         tunnel::configurationLimits::storeBytes / tunnel::configurationLimits::configurationBytes,
         "The service has no room for more tunnel configurations. Remove one first."},
    };
    static_assert(TunnelServiceConnection::maxReplyBytes >= tunnel::service::maxReplyBytes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        Client filler(service.socket());
        filler.setTimeout(30);
        ASSERT_EQ(filler.request("removeAll")["result"], Json::object());
        const auto configuration = configurationOfSize(c.bytes);
        for (std::size_t i = 0; i < c.count; ++i) {
            auto saved = filler.request("save", {{"configuration", configuration}});
            ASSERT_EQ(saved["result"]["configuration"].dump().size(), c.bytes) << saved.dump().substr(0, 200);
        }
        EXPECT_EQ(filler.request("save", {{"configuration", configuration}})["error"]["message"], c.refusal);

        auto managers = driver->run(TunnelProviderManager::loadAllFromPreferences(connection));
        EXPECT_EQ(managers.size(), c.count);
    }
}

}  // namespace
}  // namespace kelvo::connectiontest
