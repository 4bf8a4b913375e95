// A model for the window tests: virtual time, in-memory keychain, settings and resources, and the
// launch arguments a test chooses.
#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "KelvoCore/ConnectionDiagnostics.h"
#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/connection/TunnelClient.h"
#include "Platform/app/MemoryKeychain.h"
#include "Platform/app/Resources.h"
#include "Platform/app/UserDefaults.h"
#include "Platform/app/VirtualSleepScheduler.h"

namespace kelvo::test {

class ShellModelFixture : public ::testing::Test {
protected:
    // Tasks of models that are gone may still have wake-ups queued that touch this scheduler: they
    // run now, while it exists (the test's own objects are destroyed by now).
    ~ShellModelFixture() override { VirtualSleepScheduler::drainEvents(); }

    AppModel::Environment environment(std::vector<std::string> arguments = {}) {
        std::vector<std::string> launch;
        launch.reserve(arguments.size() + 1);
        launch.emplace_back("brindlevpn");
        for (auto& argument : arguments) launch.push_back(std::move(argument));
        AppModel::Environment environment;
        environment.scheduler = &scheduler;
        environment.defaults = defaults;
        environment.keychain = keychain;
        environment.resources = resources;
        environment.arguments = std::move(launch);
        environment.diagnostics = &diagnostics;
        // The tunnel's waits run on the same virtual clock.
        environment.makeTunnelClient = [this](bool preview) {
            TunnelClientEnvironment tunnel;
            tunnel.scheduler = &scheduler;
            tunnel.diagnostics = &diagnostics;
            return std::make_shared<TunnelClient>(preview, tunnel);
        };
        return environment;
    }
    std::unique_ptr<AppModel> makeModel(std::vector<std::string> arguments = {}) {
        return std::make_unique<AppModel>(environment(std::move(arguments)));
    }

    QTemporaryDir directory;
    VirtualSleepScheduler scheduler;
    std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
    std::shared_ptr<MemoryResourceLoader> resources = std::make_shared<MemoryResourceLoader>();
    ConnectionDiagnostics diagnostics{directory.path().toStdString(), "app"};
};

}  // namespace kelvo::test
