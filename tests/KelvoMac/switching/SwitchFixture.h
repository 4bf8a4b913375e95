// A paired application model whose control client talks to the fake deployed backend through the
// CONNECT proxy, and whose tunnel client talks to the tunnel service's socket served in process,
// all on virtual time. Virtual time moves only while nothing waits for the service and the next
// timer is a short pause (the switch's 2 s polls, the tunnel's 0.25 s checks): request time-outs
// never pass while a real socket works.
#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/ConnectionDiagnostics.h"
#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/connection/MacSystemExtension.h"
#include "Platform/app/MemoryKeychain.h"
#include "Platform/app/TunnelServiceConnection.h"
#include "Platform/app/UserDefaults.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Errors.h"
#include "tests/KelvoMac/connection/InProcessTunnelService.h"
#include "tests/KelvoMac/connection/TunnelTestSupport.h"
#include "tests/fakes/ConnectProxy.h"
#include "tests/fakes/FakeBackend.h"
#include "tests/fakes/TestPki.h"

namespace kelvo::switchtest {

using connectiontest::InProcessTunnelService;
using connectiontest::Watched;

// How the fake tunnel provider answers a start.
enum class StartOutcome { connect, fail, hold };

class SwitchFixture : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    fakes::FakeInstallation& installation() { return backend->installation(); }
    QList<fakes::RecordedRequest> received(const QByteArray& method, const std::string& path) const {
        return backend->requests(method, QByteArray::fromStdString(path));
    }
    int count(const QByteArray& method, const std::string& path) const {
        return static_cast<int>(received(method, path).size());
    }

    // Every DELETE "switch/{id}" the backend received.
    int cancelRequests() const {
        int n = 0;
        for (const auto& r : backend->requests())
            if (r.method == "DELETE" && r.path.startsWith("/switch/")) ++n;
        return n;
    }

    // A new model (a launch) on the stored deployment, the keychain and the defaults.
    void makeModel();
    // Spins until done() holds; false after `seconds` of real time.
    bool drive(const std::function<bool()>& done, double seconds = 30);
    template <typename T>
    T run(QCoro::Task<T>&& task, double seconds = 30) {
        Watched<T> watched(std::move(task));
        if (!drive([&] { return watched.finished(); }, seconds)) throw std::runtime_error("The task did not finish.");
        return watched.get();
    }

    // Connects in us-west-2 as the main button does and waits until the tunnel is up and the
    // server's session is the model's. Leaves the installation without automatic advances.
    void connectInOregon();
    // Chooses `region` and starts the switch; returns the running selectLocation.
    std::unique_ptr<Watched<void>> startSwitch(const std::string& region = "eu-central-1");
    // Waits until the backend has staged the switch and returns its id.
    std::string stagedSwitchId();

    std::optional<std::string> activeSessionID() const { return model->tunnel()->activeSessionID(); }
    TunnelState tunnelState() const { return model->tunnel()->state(); }
    std::string tunnelDescription() const;
    std::optional<std::string> storedCredentialsSession() const;
    // The session the installation holds now, as this device sees it.
    ServerSession backendSession();

    static fakes::TestPki& pki();
    static fakes::ConnectProxy& proxy();

    VirtualSleepScheduler scheduler;
    std::unique_ptr<fakes::FakeBackend> backend;
    crypto::P256PrivateKey deviceKey = crypto::P256PrivateKey::generate();
    std::string keyId;
    std::shared_ptr<MemoryKeychain> keychain;
    std::shared_ptr<MemoryUserDefaults> defaults;
    std::unique_ptr<InProcessTunnelService> service;
    std::shared_ptr<TunnelServiceConnection> connection;
    std::unique_ptr<MacSystemExtension> extension;
    QTemporaryDir logs;
    std::unique_ptr<ConnectionDiagnostics> diagnostics;
    BackendPolicyOutcome policy;
    std::unique_ptr<AppModel> model;

    // Decides each start of the fake provider by the session id the tunnel starts on.
    std::function<StartOutcome(const std::string& sessionId)> startOutcome = [](const std::string&) {
        return StartOutcome::connect;
    };
    // Every stage the model's switch went through, absent as "-".
    std::vector<std::string> stages;
    std::string sourceSessionId;

private:
    QMetaObject::Connection stageWatch_;
};

std::string stageName(const std::optional<AppModel::SwitchStage>& stage);

}  // namespace kelvo::switchtest
