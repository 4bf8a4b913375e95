// A location switch end to end: the application model, headless, against the fake deployed
// backend, the real tunnel service in the test bed's client namespace, and two Debian OpenVPN 2.6
// servers with the same PKI that stand for two regions (the fake hands out credentials for the
// second one when the switch's target is ready). The tunnel addresses (10.8.0.1 on the first
// server, 10.9.0.1 on the second) and the servers' logs tell which server carries the traffic.
// Everything runs on the real clock. Needs root.
#include <gtest/gtest.h>

#include <cstdio>

#include "Platform/core/Json.h"
#include "tests/Platform/app/AppTestSupport.h"
#include "tests/e2e/ConnectFixture.h"

namespace kelvo {
namespace {

class SwitchEndToEnd : public ConnectEndToEnd {
protected:
    bool usesSecondServer() const override { return true; }
    void arrangeInstallation(fakes::FakeInstallation& installation) override {
        installation.setLocations(json::parse(R"([
            {"region":"us-west-2","name":"Oregon","country":"United States","countryCode":"US","available":true},
            {"region":"eu-central-1","name":"Frankfurt","country":"Germany","countryCode":"DE","available":true}])"));
        installation.setBackendManifest(json::parse(R"({"schemaVersion":1,"version":"1.4.0","protocolVersion":1,
            "dataSchemaVersion":1,"runtimeVersion":"python3.12","features":["staged-switching"],"architecture":"arm64"})"));
    }
    std::string policyText() const override {
        return R"({"schemaVersion":1,"appVersion":"1.0.0","supportedProtocols":[1],
            "featureRequirements":{"staged-switching":"1.3.0"},"allowLegacyBackend":true,
            "minimumBackendVersion":"0.0.0"})";
    }

    // The client's tunnel address lies in that server's tunnel network ("10.8.0." or "10.9.0.").
    bool tunnelAddressIn(const std::string& prefix) const {
        return testbed->inClient("ip -4 -o addr show | grep -q ' inet " + prefix + "'") == 0;
    }
    bool pings(const std::string& address, int count = 2) const {
        return testbed->inClient("ping -c " + std::to_string(count) + " -W 2 " + address + " >/dev/null 2>&1") == 0;
    }
    std::string tunnelDescription() const {
        const auto& manager = model->tunnel()->manager();
        return manager ? manager->localizedDescription : std::string();
    }
    // Connects in Oregon (the first server) as the main button does.
    void connectInOregon() {
        test::await(model->handleAppActivation());
        ASSERT_EQ(model->locations().size(), 2u);
        connectAndWait();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(pings(testbed->value("TUN_SERVER_IP")));
        ASSERT_TRUE(tunnelAddressIn("10.8.0."));
        model->stopMonitoring();
        // Frankfurt's server is the second one.
        backend->installation().setServerAddress(QString::fromStdString(testbed->value("SERVER2_IP")));
    }
    void chooseFrankfurt() {
        for (const auto& location : model->locations())
            if (location.region == "eu-central-1") model->selectRegion(location);
        ASSERT_EQ(model->selectedRegion(), "eu-central-1");
    }
};

TEST_F(SwitchEndToEnd, TheConnectionMovesToTheSecondServerAndTheSourceSessionIsCommittedAway) {
    connectInOregon();
    const auto source = *model->session().sessionId;
    chooseFrankfurt();

    const auto began = std::chrono::steady_clock::now();
    auto switching = model->selectLocation();
    ASSERT_TRUE(test::spinUntil([&] { return !model->switchStage(); }, 120)) << service->log();
    ASSERT_EQ(model->message(), std::nullopt) << service->log();
    // Traffic through the target: the second server's tunnel address answers.
    bool through = false;
    for (int i = 0; i < 30 && !through; ++i) through = pings(testbed->value("TUN_SERVER2_IP"), 1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_TRUE(through) << service->log();
    std::printf("KELVO_SWITCH_SECONDS=%.2f (selectLocation to traffic through the target)\n", seconds);
    std::fflush(stdout);

    EXPECT_TRUE(tunnelAddressIn("10.9.0."));
    EXPECT_FALSE(tunnelAddressIn("10.8.0."));
    EXPECT_NE(testbed->secondServerLog().find("Peer Connection Initiated"), std::string::npos);
    const auto id = model->switchID().value_or("");
    EXPECT_EQ(model->session().sessionId, id);
    EXPECT_EQ(model->tunnel()->activeSessionID(), id);
    EXPECT_EQ(tunnelDescription(), "Brindle VPN · Frankfurt");
    EXPECT_EQ(model->connectedLocationName(), "Frankfurt");
    // The fake committed the switch: its session is the target's, the source's is gone.
    EXPECT_EQ(backend->requests("POST", QByteArray::fromStdString("/switch/" + id + "/commit")).size(), 1);
    EXPECT_EQ(backend->installation().sessionId(), id);
    EXPECT_NE(backend->installation().sessionId(), source);

    test::await(model->disconnect());
    EXPECT_EQ(tunnelState(), TunnelState::disconnected);
}

TEST_F(SwitchEndToEnd, ATargetKilledWhileConfirmingRollsBackToTheSourceWithItsName) {
    connectInOregon();
    const auto source = *model->session().sessionId;
    // The backend's commit fails while the target is gone.
    auto held = fakes::CannedReply::message(500, QStringLiteral("The new server stopped responding."));
    held.action = fakes::CannedReply::Action::Hold;
    backend->script("POST", "/switch/*/commit", held);
    backend->script("POST", "/switch/*/commit",
                    fakes::CannedReply::message(500, QStringLiteral("The new server stopped responding.")), 2);
    chooseFrankfurt();

    auto switching = model->selectLocation();
    ASSERT_TRUE(test::spinUntil([&] { return backend->heldCount() == 1; }, 120)) << service->log();
    EXPECT_EQ(model->switchStage(), AppModel::SwitchStage::confirming);
    ASSERT_TRUE(testbed->killSecondServer());
    backend->releaseHeld();
    ASSERT_TRUE(test::spinUntil([&] { return !model->switchStage(); }, 120)) << service->log();

    EXPECT_EQ(model->message(), "Couldn’t switch. Try again.");
    EXPECT_EQ(tunnelState(), TunnelState::connected);
    EXPECT_EQ(model->tunnel()->activeSessionID(), source);
    EXPECT_EQ(tunnelDescription(), "Brindle VPN · Oregon");
    EXPECT_TRUE(pings(testbed->value("TUN_SERVER_IP"))) << service->log();
    EXPECT_TRUE(tunnelAddressIn("10.8.0."));
    EXPECT_EQ(backend->installation().sessionId(), source);
    EXPECT_EQ(
        backend->requests("DELETE", QByteArray::fromStdString("/switch/" + model->switchID().value_or(""))).size(), 1);
    EXPECT_TRUE(model->hasPendingLocationSelection());
    test::await(model->disconnect());
}

}  // namespace
}  // namespace kelvo
