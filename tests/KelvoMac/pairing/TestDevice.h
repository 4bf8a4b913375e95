// One device of a test: its own user defaults, keychain and diagnostics directory, and the
// application model made on them.
#pragma once

#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KelvoMac/aws/InstallTransport.h"
#include "KelvoMac/connection/AppModel.h"
#include "Platform/app/MemoryKeychain.h"
#include "Platform/app/UserDefaults.h"

namespace kelvo::pairingtest {

struct TestDevice {
    explicit TestDevice(std::shared_ptr<KeychainBackend> keychainBackend = std::make_shared<MemoryKeychain>())
        : keychain(std::move(keychainBackend)) {}

    // The model on this device's stores; `policy` stands in for the application's backend policy.
    std::unique_ptr<AppModel> makeModel(SleepScheduler& scheduler, std::function<const BackendPolicyOutcome&()> policy,
                                        std::vector<std::string> arguments = {}) {
        AppModel::Environment environment;
        environment.scheduler = &scheduler;
        environment.defaults = defaults;
        environment.keychain = keychain;
        environment.resources = std::make_shared<MemoryResourceLoader>();
        environment.arguments = std::move(arguments);
        environment.diagnostics = diagnostics.get();
        environment.policy = std::move(policy);
        environment.deviceName = name;
        if (!transport) transport = std::make_unique<InstallTransport>(scheduler);
        environment.installTransport = transport.get();
        return std::make_unique<AppModel>(std::move(environment));
    }

    std::optional<Bytes> item(const std::string& account) const {
        auto result = keychain->copyMatching(account);
        return result.status == keychain::success ? result.data : std::nullopt;
    }

    std::string name = "Test Laptop";
    QTemporaryDir directory;
    std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
    std::shared_ptr<KeychainBackend> keychain;
    std::unique_ptr<InstallTransport> transport;
    std::unique_ptr<ConnectionDiagnostics> diagnostics =
        std::make_unique<ConnectionDiagnostics>(directory.path().toStdString(), "app");
};

}  // namespace kelvo::pairingtest
