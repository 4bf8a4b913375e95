// The diagnostics export as the user meets it on the settings sheet: "Prepare diagnostics" gives
// one file of the application's own lines followed by the tunnel service's lines of the user's
// own tunnels, as the service hands them over its socket; without the service the file holds the
// application's lines alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QTemporaryDir>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/app/TunnelServiceConnection.h"
#include "tests/KelvoMac/connection/InProcessTunnelService.h"
#include "tests/KelvoMac/settings/SettingsFixture.h"
#include "tests/KelvoMac/settings/TemporaryFolderVariable.h"

namespace kelvo::settingstest {
namespace {

class ServiceDiagnosticsExportTest : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        // Each generation of the user's files holds one line naming it and whose it is.
        service.diagnosticLines = [](uid_t owner, int generation) {
            return std::vector<std::string>{R"({"event":"tunnel_)" + std::to_string(generation) + R"(","owner":)" +
                                            std::to_string(owner) + R"(,"role":"tunnel"})"};
        };
        service.start();
        connection = std::make_shared<TunnelServiceConnection>(service.socket(), scheduler);
        // The application as installed: no preview, its tunnel client on the service's socket.
        AppModel::Environment environment;
        environment.scheduler = &scheduler;
        environment.defaults = device.defaults;
        environment.keychain = device.keychain;
        environment.resources = std::make_shared<MemoryResourceLoader>();
        environment.arguments = std::vector<std::string>{"brindlevpn"};
        environment.diagnostics = device.diagnostics.get();
        environment.policy = [this]() -> const BackendPolicyOutcome& { return policy; };
        environment.makeTunnelClient = [this](bool preview) {
            TunnelClient::Environment e;
            e.scheduler = &scheduler;
            e.connection = connection;
            e.diagnostics = device.diagnostics.get();
            return std::make_shared<TunnelClient>(preview, e);
        };
        device.transport = std::make_unique<InstallTransport>(scheduler);
        environment.installTransport = device.transport.get();
        model = std::make_unique<AppModel>(std::move(environment));
    }
    void TearDown() override {
        SettingsFixture::TearDown();
        connection.reset();
    }

    // The events of the export the sheet offers, once it offers a new one.
    std::vector<std::string> exportedEvents() {
        const auto before = view->diagnosticExport();
        click(view->prepareExportButton());
        EXPECT_TRUE(spinUntil([&] { return view->diagnosticExport() != before; }));
        std::vector<std::string> events;
        if (!view->diagnosticExport()) return events;
        std::ifstream in(*view->diagnosticExport());
        for (std::string line; std::getline(in, line);) {
            const auto object = nlohmann::json::parse(line);
            const auto event = object.at("event").get<std::string>();
            events.push_back(object.contains("owner") ? event + "@" + std::to_string(object.at("owner").get<int>())
                                                      : event);
        }
        return events;
    }

    QTemporaryDir temporary;
    TemporaryFolderVariable temporaryVariable{temporary.path()};
    connectiontest::InProcessTunnelService service;
    std::shared_ptr<TunnelServiceConnection> connection;
};

TEST_F(ServiceDiagnosticsExportTest, TheExportHoldsTheApplicationsLinesAndTheServicesOfTheUsersTunnels) {
    showView();
    const auto me = "@" + std::to_string(::geteuid());
    auto events = exportedEvents();
    ASSERT_GE(events.size(), 5u);
    const std::vector<std::string> tunnel(events.end() - 4, events.end());
    EXPECT_EQ(tunnel, (std::vector<std::string>{"tunnel_3" + me, "tunnel_2" + me, "tunnel_1" + me, "tunnel_0" + me}));
    EXPECT_EQ(events[events.size() - 5], "export_requested");
    EXPECT_FALSE(view->diagnosticErrorLabel()->isVisible());

    // The service gone: the application's lines alone, the request of this export the last.
    service.close();
    events = exportedEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "export_requested");
    for (const auto& event : events) EXPECT_FALSE(event.starts_with("tunnel_")) << event;
    EXPECT_FALSE(view->diagnosticErrorLabel()->isVisible());
}

}  // namespace
}  // namespace kelvo::settingstest
