// The delivery fetch against the local setup service and release storage, reached by their real
// names through the CONNECT proxy: the request it sends, the verified delivery, the setup origin's
// rules, the download's status and size cap, and a tampered or short-lived delivery. The clock
// and the transports' time-outs run on virtual time; the sockets are real and on 127.0.0.1.
#include <gtest/gtest.h>

#include <QNetworkAccessManager>

#include <nlohmann/json.hpp>

#include "KelvoMac/aws/InstallTransport.h"
#include "KelvoMac/updater/BackendUpdateDelivery.h"
#include "Platform/app/HttpClient.h"
#include "Platform/app/NetworkAccess.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "Platform/core/Bundle.h"
#include "Platform/core/Crypto.h"
#include "tests/KelvoMac/api/ApiTestSupport.h"
#include "tests/KelvoMac/updater/UpdaterTestNetwork.h"
#include "tests/fakes/FakeUpdateDelivery.h"

namespace kelvo {
namespace {

using updatertest::bucketHost;
using updatertest::setupHost;

class DeliveryFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& routes = updatertest::proxy();
        NetworkAccess::shared().clearConnectionCache();
        previousBundle_ = Bundle::main();
        setOrigin("https://" + setupHost.toStdString());
        ASSERT_TRUE(service.listen());
        service.routeThrough(routes);
        service.publish(release);
    }
    void TearDown() override {
        test::spinUntil([] { return false; }, 0.02);  // let closing sockets finish
        Bundle::setMain(*previousBundle_);
    }

    static void setOrigin(const std::string& origin) {
        Bundle::setMain(Bundle("org.brindlevpn.BrindleVPN", "1.0.0", "1", {{"KelvoSetupOrigin", origin}}));
    }

    std::string fetchOutcome(const std::string& version = "1.4.0") {
        try {
            apitest::await(BackendUpdateDelivery::fetch(service.target(version), transport, http, scheduler.clock()));
            return "ok";
        } catch (const KelvoError& e) {
            return e.message();
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
    }

    static fakes::FakeUpdateDelivery::Release firstRelease() {
        fakes::FakeUpdateDelivery::Release r;
        r.version = "1.4.0";
        r.sha256 = std::string(64, 'c');
        r.installerTemplate = R"({"AWSTemplateFormatVersion":"2010-09-09"})";
        r.upgradeFrom = {"1.3.0"};
        return r;
    }

    fakes::FakeUpdateDelivery::Release release = firstRelease();
    VirtualSleepScheduler scheduler;
    InstallTransport transport{scheduler};
    HttpClient http{scheduler};
    fakes::FakeUpdateDelivery service{updatertest::pki().serverConfiguration(), scheduler.clock(), setupHost,
                                      bucketHost};

private:
    std::optional<Bundle> previousBundle_;
};

TEST_F(DeliveryFetchTest, FetchesAndVerifiesThePublishedRelease) {
    const auto delivery =
        apitest::await(BackendUpdateDelivery::fetch(service.target("1.4.0"), transport, http, scheduler.clock()));
    EXPECT_EQ(delivery.template_, release.installerTemplate.toStdString());
    EXPECT_EQ(delivery.releaseURL, "https://" + bucketHost.toStdString() + "/releases/1.4.0/release.zip");
    EXPECT_EQ(delivery.expiresAt, scheduler.clock().now() + 900);

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].host, setupHost);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/update-delivery");
    EXPECT_EQ(requests[0].body, R"({"sha256":")" + QByteArray(64, 'c') + R"(","version":"1.4.0"})");
    EXPECT_FALSE(requests[0].hasHeader("Authorization"));
    EXPECT_EQ(requests[1].host, bucketHost);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_TRUE(requests[1].path == "/releases/1.4.0/installer.json");
}

TEST_F(DeliveryFetchTest, SetupOriginMustBeABareHttpsOrigin) {
    for (const std::string origin :
         {"", "https://setup.brindlevpn.test/", "http://setup.brindlevpn.test", "https://setup.brindlevpn.test:443",
          "https://u@setup.brindlevpn.test", "https://setup.brindlevpn.test?x=1", "https://setup.brindlevpn.test#x",
          "https://setup.brindlevpn.test/api", "setup.brindlevpn.test"}) {
        setOrigin(origin);
        EXPECT_EQ(fetchOutcome(), "Update delivery is not configured.") << origin;
    }
    EXPECT_TRUE(service.requests().isEmpty());
}

TEST_F(DeliveryFetchTest, BrokenDeliveries) {
    const std::string failed = BackendUpdateDelivery::verificationFailed;
    const QByteArray atCap = "{}" + QByteArray(BackendUpdateDelivery::maxTemplateBytes - 2, ' ');
    struct Case {
        const char* name;
        std::function<void(fakes::FakeUpdateDelivery::Release&)> change;
        std::string expected;
    } cases[] = {
        {"template of exactly 1 MiB", [&](auto& r) { r.installerTemplate = atCap; }, "ok"},
        {"template one byte over", [&](auto& r) { r.installerTemplate = atCap + " "; },
         "Update template is too large."},
        {"download refused", [](auto& r) { r.templateStatus = 404; }, "Couldn’t download the update."},
        {"link outside release storage",
         [](auto& r) { r.templateURL = QStringLiteral("https://setup.brindlevpn.test/installer.json"); },
         "Invalid update download."},
        {"link with a port",
         [](auto& r) { r.templateURL = QStringLiteral("https://b.s3.us-west-2.amazonaws.com:443/installer.json"); },
         "Invalid update download."},
        {"tampered template", [](auto& r) { r.servedTemplate = R"({"AWSTemplateFormatVersion":"2010-09-10"})"; },
         failed},
        {"manifest signed by another key", [](auto& r) { r.signWithOtherKey = true; }, failed},
        {"delivery that expires within five minutes", [](auto& r) { r.lifetime = 300; }, failed},
    };
    for (auto& c : cases) {
        auto broken = release;
        c.change(broken);
        service.publish(broken);
        EXPECT_EQ(fetchOutcome(), c.expected) << c.name;
    }
}

TEST_F(DeliveryFetchTest, SetupServiceRefusalPassesThroughAsTheTransportSays) {
    auto target = service.target("1.4.0");
    target.version = "9.9.9";
    const auto text = apitest::failureText(BackendUpdateDelivery::fetch(target, transport, http, scheduler.clock()));
    EXPECT_NE(text, "<no error>");
    EXPECT_NE(text, "Invalid update download.");
    EXPECT_EQ(service.templateDownloads(), 0);
}

}  // namespace
}  // namespace kelvo
