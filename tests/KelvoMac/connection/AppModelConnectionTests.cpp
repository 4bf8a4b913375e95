// The application model's way up and down against a scripted control client and the tunnel
// service's real socket protocol served in process, on virtual time: connect from each server
// state, cancellation at each stage, start failures, server-requested disconnects, a relaunch
// that still wants its connection, the monitor's pauses and the derived texts.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <sstream>

#include "KelvoCore/ConnectionDiagnostics.h"
#include "KelvoMac/api/DeviceAccessError.h"
#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/connection/MacSystemExtension.h"
#include "Platform/app/MemoryKeychain.h"
#include "Platform/app/UserDefaults.h"
#include "Platform/core/Bundle.h"
#include "tests/KelvoMac/connection/ScriptedControlClient.h"
#include "tests/KelvoMac/connection/TunnelTestSupport.h"
#include "tests/fakes/TestPki.h"

namespace kelvo::connectiontest {
namespace {

using namespace std::chrono_literals;
using SS = ServerState;

std::string inlineBlocks() {
    static std::string blocks = [] {
        static QTemporaryDir dir;
        auto pki = fakes::TestPki::create(dir.path(), {QStringLiteral("localhost")});
        return pki.credentials().inlineBlocks().toStdString();
    }();
    return blocks;
}

class AppModelTest : public ::testing::Test {
public:
    void SetUp() override {
        Bundle::setMain(Bundle("org.brindlevpn.BrindleVPN", "1.0.0", "1", {{"KelvoUsesSystemExtension", "true"}}));
        keychain = std::make_shared<MemoryKeychain>();
        KeychainStore::setBackend(keychain);
        defaults = std::make_shared<MemoryUserDefaults>();
        service = std::make_unique<InProcessTunnelService>();
        service->start();
        connection = std::make_shared<TunnelServiceConnection>(service->socket(), scheduler);
        extension = std::make_unique<MacSystemExtension>(service->socket(), Bundle::main(), scheduler);
        diagnostics = std::make_unique<ConnectionDiagnostics>(std::filesystem::path(logs.path().toStdString()), "app",
                                                              524288, scheduler.clock());
        driver = std::make_unique<TunnelDriver>(scheduler, *service, connection);
        // The service check runs on a connection of its own: no time passes while it waits.
        driver->mayAdvance = [this] { return !extension->pending(); };
        control = std::make_shared<ScriptedControlClient>(scheduler.clock(), inlineBlocks());
    }
    void TearDown() override {
        model.reset();
        driver.reset();
        service.reset();
        KeychainStore::setBackend(nullptr);
    }

    // A model paired to an installation whose control client is the scripted one.
    void makeModel(std::vector<std::string> arguments = {"KelvoMac"}, bool scripted = true) {
        AppModel::Environment environment;
        environment.scheduler = &scheduler;
        environment.defaults = defaults;
        environment.keychain = keychain;
        environment.arguments = std::move(arguments);
        environment.diagnostics = diagnostics.get();
        environment.policy = [this]() -> const BackendPolicyOutcome& { return policy; };
        environment.makeTunnelClient = connectiontest::tunnelClients(&scheduler, connection, extension, diagnostics);
        model = std::make_unique<AppModel>(environment);
        if (!scripted) return;
        model->setConfiguration(DeploymentConfiguration(
            *URL::parse("https://kf7ctl0api.execute-api.us-west-2.amazonaws.com"), "us-west-2"));
        model->setClient(control);
        model->setIsPaired(true);
    }

    // Runs connect until it has returned.
    void connect() { driver->run(model->connect()); }
    // Spins until the tunnel is up as the model sees it, completing the provider's start.
    bool waitUntilConnected() {
        return driver->drive([&] {
            if (service->startPending()) service->finishStart();
            return model->tunnel()->state() == TunnelState::connected && !model->connectingTunnel();
        });
    }
    bool credentialsStored() const { return keychain->copyMatching(TunnelClient::credentialsAccount).status == 0; }
    std::string eventLog() const {
        std::ifstream in(logs.path().toStdString() + "/app.jsonl");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    VirtualSleepScheduler scheduler;
    std::unique_ptr<InProcessTunnelService> service;
    QTemporaryDir logs;
    std::shared_ptr<MemoryKeychain> keychain;
    std::shared_ptr<MemoryUserDefaults> defaults;
    std::shared_ptr<TunnelServiceConnection> connection;
    std::unique_ptr<MacSystemExtension> extension;
    std::unique_ptr<ConnectionDiagnostics> diagnostics;
    std::unique_ptr<TunnelDriver> driver;
    std::shared_ptr<ScriptedControlClient> control;
    BackendPolicyOutcome policy{AppBackendPolicy::decode(R"({"schemaVersion":1,"appVersion":"1.0.0",
        "supportedProtocols":[1],"featureRequirements":{},"allowLegacyBackend":true,"minimumBackendVersion":"0.0.0"})"),
                                nullptr};
    std::unique_ptr<AppModel> model;
};

TEST_F(AppModelTest, ConnectWhileTheServerIsStoppedFollowsItToReadyAndBringsTheTunnelUp) {
    makeModel();
    EXPECT_EQ(model->primaryActionTitle(), "Connect");
    connect();
    EXPECT_EQ(control->startIDs.size(), 1u);
    EXPECT_EQ(control->startIDs[0].size(), 36u);
    EXPECT_EQ(control->startIDs[0], QString::fromStdString(control->startIDs[0]).toUpper().toStdString());
    EXPECT_FALSE(defaults->contains("pendingStartID"));
    EXPECT_TRUE(model->wantsConnection());
    EXPECT_EQ(defaults->boolean("wantsConnection"), true);
    EXPECT_FALSE(model->pendingStart());
    EXPECT_EQ(model->command(), std::nullopt);
    EXPECT_EQ(model->statusTitle(), "Starting…");
    EXPECT_EQ(model->primaryActionTitle(), "Cancel connection");
    ASSERT_TRUE(model->monitor());

    // The server comes up: the monitor's live snapshot starts the connection task.
    ASSERT_TRUE(driver->drive([&] { return control->liveWaiting(); }));
    control->push(control->next(SS::ready));
    ASSERT_TRUE(waitUntilConnected());
    EXPECT_FALSE(model->wantsConnection());
    EXPECT_EQ(model->statusTitle(), "Connected");
    EXPECT_EQ(model->statusDetail(), "Oregon");
    EXPECT_EQ(model->primaryActionTitle(), "Disconnect");
    EXPECT_TRUE(credentialsStored());
    EXPECT_EQ(control->calls["fetchSessionCredentials"], 1);
    EXPECT_EQ(model->tunnel()->activeSessionID(), "S1");
    EXPECT_EQ(model->message(), std::nullopt);
    EXPECT_FALSE(model->startupBegan());
    // Nothing in flight: the monitor ends by itself.
    EXPECT_TRUE(driver->drive([&] { return !model->monitor(); }));

    // Disconnect stops the tunnel, deletes the credentials and leaves the session.
    driver->run(model->disconnect());
    EXPECT_EQ(model->tunnel()->state(), TunnelState::disconnected);
    EXPECT_FALSE(credentialsStored());
    EXPECT_EQ(control->endedSessions, (std::vector<std::string>{"S1"}));
    EXPECT_TRUE(model->localDisconnectConfirmed());
    EXPECT_EQ(model->command(), std::nullopt);
    EXPECT_EQ(model->statusTitle(), "Disconnected");
}

TEST_F(AppModelTest, ConnectWhileTheServerRunsUsesTheCredentialsOfTheReply) {
    makeModel();
    control->credentialsWithStart = true;
    Watched<void> connecting(model->connect());
    ASSERT_TRUE(waitUntilConnected());
    ASSERT_TRUE(driver->drive([&] { return connecting.finished(); }));
    EXPECT_EQ(control->calls["fetchSessionCredentials"], 0);
    EXPECT_FALSE(model->wantsConnection());
    EXPECT_FALSE(model->pendingStart());
}

TEST_F(AppModelTest, AStartFailureShowsItsTextAndKeepsNothingHalfStarted) {
    struct Case {
        const char* name;
        std::function<void(AppModelTest&)> arrange;
        std::string message;
        bool startIDKept;
    };
    std::vector<Case> cases = {
        {"service missing", [](AppModelTest& t) { t.service->close(); }, MacSystemExtension::approvalMessage, false},
        {"live channel",
         [](AppModelTest& t) {
             t.control->fail("startLiveUpdates", std::make_exception_ptr(KelvoError("Live status is unavailable.")));
         },
         "Live status is unavailable.", false},
        {"start refused",
         [](AppModelTest& t) {
             t.control->fail("startSession", std::make_exception_ptr(KelvoError("This backend needs an update.")));
         },
         "This backend needs an update.", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        makeModel();
        c.arrange(*this);
        connect();
        EXPECT_EQ(model->message(), c.message);
        EXPECT_FALSE(model->wantsConnection());
        EXPECT_FALSE(model->pendingStart());
        EXPECT_EQ(model->command(), std::nullopt);
        EXPECT_EQ(defaults->contains("pendingStartID"), c.startIDKept);
        EXPECT_EQ(model->tunnel()->state(), TunnelState::disconnected);
        EXPECT_EQ(model->primaryActionTitle(), "Connect");
    }
}

TEST_F(AppModelTest, AStartIDSurvivesARelaunchForTheSameRegionOnly) {
    makeModel();
    control->fail("startSession", std::make_exception_ptr(KelvoError("Lost.")));
    connect();
    auto first = control->startIDs.at(0);
    EXPECT_EQ(defaults->string("pendingStartID"), first);
    EXPECT_EQ(defaults->string("pendingStartRegion"), "us-west-2");

    makeModel();  // a relaunch
    control->fail("startSession", nullptr);
    control->hold("startSession");
    Watched<void> again(model->connect());
    ASSERT_TRUE(driver->drive([&] { return control->waiting("startSession"); }));
    EXPECT_EQ(control->startIDs.at(1), first);
    control->release("startSession");
    ASSERT_TRUE(driver->drive([&] { return again.finished(); }));
    EXPECT_FALSE(defaults->contains("pendingStartID"));
}

TEST_F(AppModelTest, CancellingAtEachStageSendsNothingMoreAndLeavesTheServerSession) {
    // Cancelled while the live channel opens: no start request at all.
    makeModel();
    control->hold("startLiveUpdates");
    Watched<void> first(model->connect());
    ASSERT_TRUE(driver->drive([&] { return control->waiting("startLiveUpdates"); }));
    driver->run(model->disconnect());
    control->release("startLiveUpdates");
    ASSERT_TRUE(driver->drive([&] { return first.finished(); }));
    EXPECT_TRUE(control->startIDs.empty());
    EXPECT_FALSE(model->pendingStart());
    EXPECT_EQ(model->command(), std::nullopt);

    // Cancelled while the start request is out: the joined session is left when the reply comes.
    makeModel();
    control->hold("startSession");
    Watched<void> second(model->connect());
    ASSERT_TRUE(driver->drive([&] { return control->waiting("startSession"); }));
    driver->run(model->disconnect());
    EXPECT_EQ(model->command(), "stopping");  // the start is still out
    control->release("startSession");
    ASSERT_TRUE(driver->drive([&] { return second.finished(); }));
    EXPECT_EQ(control->endedSessions, (std::vector<std::string>{"S1"}));
    EXPECT_EQ(model->command(), std::nullopt);
    EXPECT_FALSE(model->cancellingStartup());
    EXPECT_EQ(model->message(), std::nullopt);

    // Cancelled while the tunnel comes up: the tunnel goes down, no message.
    makeModel();
    control->credentialsWithStart = true;
    Watched<void> third(model->connect());
    ASSERT_TRUE(driver->drive([&] { return service->startPending(); }));
    driver->run(model->disconnect());
    ASSERT_TRUE(driver->drive([&] { return third.finished(); }));
    EXPECT_EQ(model->tunnel()->state(), TunnelState::disconnected);
    EXPECT_EQ(model->message(), std::nullopt);
    EXPECT_FALSE(credentialsStored());
    EXPECT_FALSE(model->connectingTunnel());
}

TEST_F(AppModelTest, CredentialsThatFailTheirChecksEndTheConnection) {
    makeModel();
    control->credentialsWithStart = true;
    control->address = "203.0.113.1";  // the credentials name another server than the session
    connect();
    ASSERT_TRUE(driver->drive([&] { return !model->connectingTunnel(); }));
    EXPECT_EQ(model->message(), "Couldn’t connect. Try again.");
    EXPECT_FALSE(model->wantsConnection());
    EXPECT_FALSE(credentialsStored());
    EXPECT_FALSE(control->endedSessions.empty());
}

TEST_F(AppModelTest, AServerRequestedDisconnectStopsTheTunnelWithTheStopReasonsText) {
    struct Case {
        std::function<void(ServerSession&)> edit;
        std::optional<std::string> message;
        bool commandCleared;
    };
    std::vector<Case> cases = {
        {[](ServerSession& s) { s.stopReason = "startup_timeout"; },
         "The server took too long to start. Try another location or retry.", false},
        {[](ServerSession& s) {
             s.joined = false;
             s.desired = "on";
             s.stopReason = "health_timeout";
         },
         "The VPN server stopped responding. Reconnect to try again.", true},
        {[](ServerSession& s) { s.stopReason = "openvpn_unhealthy"; },
         "The VPN server stopped responding. Reconnect to try again.", false},
        {[](ServerSession& s) {
             s.errorMessage = "The server could not start in this region.";
             s.stopReason = "startup_timeout";
         },
         "The server could not start in this region.", false},
        {[](ServerSession& s) { s.stopReason = "other"; }, "kept", false},
        {[](ServerSession& s) { s.serverState = SS::deleted; }, std::optional<std::string>(), true},
    };
    makeModel();
    control->credentialsWithStart = true;
    for (auto& c : cases) {
        SCOPED_TRACE(c.message.value_or("none"));
        Watched<void> connecting(model->connect());
        ASSERT_TRUE(waitUntilConnected()) << model->message().value_or("");
        ASSERT_TRUE(driver->drive([&] { return connecting.finished(); }));
        model->setMessage(std::string("kept"));
        auto snapshot = control->next(SS::stopping, "off");
        c.edit(snapshot);
        driver->run(model->refreshStatus(snapshot));
        EXPECT_EQ(model->message(), c.message);
        EXPECT_FALSE(model->wantsConnection());
        EXPECT_FALSE(credentialsStored());
        ASSERT_TRUE(driver->drive([&] { return model->tunnel()->state() == TunnelState::disconnected; }));
        EXPECT_NE(eventLog().find("\"server_requested_disconnect\""), std::string::npos);
    }
}

TEST_F(AppModelTest, ARelaunchThatStillWantsItsConnectionResumesIt) {
    makeModel();
    control->hold("startSession");
    Watched<void> connecting(model->connect());
    ASSERT_TRUE(driver->drive([&] { return control->waiting("startSession"); }));
    // The application ends here; the server came up meanwhile.
    model.reset();
    control = std::make_shared<ScriptedControlClient>(scheduler.clock(), inlineBlocks());
    control->session = control->next(SS::ready);
    ASSERT_EQ(defaults->boolean("wantsConnection"), true);

    makeModel();
    EXPECT_TRUE(model->wantsConnection());
    EXPECT_TRUE(model->connectionActivity().holdsToken());
    Watched<void> activation(model->handleAppActivation());
    ASSERT_TRUE(waitUntilConnected());
    ASSERT_TRUE(driver->drive([&] { return activation.finished(); }));
    EXPECT_FALSE(model->wantsConnection());
    EXPECT_FALSE(model->connectionActivity().holdsToken());
    EXPECT_EQ(model->lastChecked().has_value(), true);
}

TEST_F(AppModelTest, AJoinedDeviceWithoutAWantedConnectionLeavesTheSession) {
    makeModel();
    control->session = control->next(SS::ready);
    driver->run(model->tunnel()->refreshStatus());
    driver->run(model->refreshStatus());
    EXPECT_EQ(control->endedSessions, (std::vector<std::string>{"S1"}));
}

TEST_F(AppModelTest, LosingAccessLeavesTheModelUnpaired) {
    makeModel();
    control->fail("currentSession", std::make_exception_ptr(DeviceAccessError(DeviceAccessError::pairingRequired)));
    defaults->setString("pendingStartID", "X");
    driver->run(model->refreshStatus());
    EXPECT_EQ(control->calls["currentSession"], 1);  // not retried
    EXPECT_FALSE(model->isPaired());
    EXPECT_EQ(model->pairingNotice(), "This device was removed. Pair it again to connect.");
    EXPECT_FALSE(defaults->contains("pendingStartID"));
    EXPECT_EQ(model->session(), ServerSession::off());

    // Other failures are retried twice, 1 s and 2 s apart, then shown.
    makeModel();
    control->fail("currentSession", std::make_exception_ptr(KelvoError("Server error.")));
    auto began = scheduler.clock().continuous();
    auto before = control->calls["currentSession"];
    driver->run(model->refreshStatus());
    EXPECT_EQ(control->calls["currentSession"] - before, 3);
    EXPECT_EQ(scheduler.clock().continuous() - began, 3s);
    EXPECT_EQ(model->statusError(), "Can’t check the server. Try again.");
    EXPECT_NE(eventLog().find("\"control_status_failed\""), std::string::npos);
}

// The pause between two attempts ends with the model: a model destroyed while it waits asks
// the server nothing more, and nothing wakes into it.
TEST_F(AppModelTest, ARetryWaitingWhenTheModelGoesEndsWithIt) {
    makeModel();
    control->fail("currentSession", std::make_exception_ptr(KelvoError("Server error.")));
    const auto before = control->calls["currentSession"];
    Watched<void> refresh(model->refreshStatus());
    ASSERT_TRUE(driver->drive([&] { return control->calls["currentSession"] - before == 1; }));
    ASSERT_FALSE(refresh.finished());
    model.reset();
    scheduler.advance(10s);
    VirtualSleepScheduler::drainEvents();
    EXPECT_EQ(control->calls["currentSession"] - before, 1);
    EXPECT_TRUE(refresh.finished());
}

TEST_F(AppModelTest, TheMonitorPausesByWhatIsInFlight) {
    makeModel();
    EXPECT_EQ(model->monitorInterval(), std::nullopt);
    model->ensureMonitoring();
    EXPECT_FALSE(model->monitor());

    model->setWantsConnection(true);
    EXPECT_EQ(model->monitorInterval(), 4s);
    model->ensureMonitoring();
    ASSERT_TRUE(model->monitor());
    // With live status the pause between live reads is 0.05 s.
    auto began = scheduler.clock().continuous();
    ASSERT_TRUE(driver->drive([&] { return control->liveWaiting(); }));
    EXPECT_EQ(scheduler.clock().continuous() - began, 50ms);
    // A failed live read: the text, then 3 s and the next pause.
    control->stopLiveUpdates();
    ASSERT_TRUE(driver->drive([&] { return model->statusError().has_value(); }));
    EXPECT_EQ(model->statusError(), "Live status interrupted. Reconnecting…");
    began = scheduler.clock().continuous();
    ASSERT_TRUE(driver->drive([&] { return control->liveWaiting(); }));
    EXPECT_EQ(scheduler.clock().continuous() - began, 3050ms);

    // stopMonitoring during the live wait, then a new monitor: the old loop's snapshot is dropped.
    model->stopMonitoring();
    EXPECT_FALSE(model->monitor());
    model->ensureMonitoring();
    auto current = model->monitor();
    ASSERT_TRUE(driver->drive([&] { return control->liveWaiting(); }));
    EXPECT_EQ(model->monitor(), current);

    // An open pairing window keeps 4 s pauses even with live status.
    PairingWindowStatus window;
    window.state = "open";
    model->setPairingWindow(window);
    EXPECT_EQ(model->monitorInterval(), 4s);
    model->setPairingWindow(std::nullopt);

    // Nothing in flight any more: the loop ends after the live read it waits in.
    model->setWantsConnection(false);
    control->push(ServerSession::off());
    ASSERT_TRUE(driver->drive([&] { return !model->monitor(); }));
}

TEST_F(AppModelTest, PreviewModeConnectsWithoutTheServiceOrTheKeychain) {
    makeModel({"KelvoMac", "--uitesting"}, false);
    EXPECT_TRUE(model->isDemo());
    EXPECT_EQ(model->statusDetail(), "Preview only. No VPN connection.");
    EXPECT_EQ(model->primaryActionTitle(), "Connect");
    model->primaryAction();
    ASSERT_TRUE(driver->drive([&] { return model->tunnel()->state() == TunnelState::connected; }));
    EXPECT_FALSE(model->wantsConnection());
    EXPECT_FALSE(defaults->contains("wantsConnection"));
    EXPECT_FALSE(credentialsStored());
    EXPECT_TRUE(service->configurations().empty());
    EXPECT_EQ(eventLog(), "");
}

// The derived texts over hand-set fields.
TEST_F(AppModelTest, StatusTextsFollowTheirOrder) {
    makeModel();
    struct Case {
        const char* name;
        std::function<void(AppModel&)> arrange;
        std::string title, detail, action;
    };
    std::vector<Case> cases = {
        {"idle", [](AppModel&) {}, "Disconnected", "Connect when you need it.", "Connect"},
        {"pending start",
         [](AppModel& m) {
             m.setPendingStart(true);
             m.setWantsConnection(true);
         },
         "Starting…", "Starting your VPN server.", "Cancel connection"},
        {"instance running",
         [](AppModel& m) {
             auto s = m.session();
             s.serverState = SS::starting;
             s.instanceRunningAt = 1.0;
             m.setSession(s);
             m.setWantsConnection(true);
         },
         "Starting…", "Server started. Preparing the secure connection.", "Cancel connection"},
        {"deleting", [](AppModel& m) { m.setCommand(std::string("deleting")); }, "Deleting…",
         "Removing the server and its disk.", "Deleting server…"},
        {"cancelling",
         [](AppModel& m) {
             m.setCancellingStartup(true);
             m.setCommand(std::string("stopping"));
         },
         "Cancelling…", "Disconnecting VPN.", "Cancelling…"},
        {"cleanup",
         [](AppModel& m) {
             m.setLocalDisconnectConfirmed(true);
             m.setCommand(std::string("stopping"));
         },
         "Disconnected", "Your device is disconnected.", "Finishing server cleanup…"},
        {"deleted",
         [](AppModel& m) {
             auto s = m.session();
             s.serverState = SS::deleted;
             m.setSession(s);
         },
         "Disconnected", "Connect to build a new server.", "Connect"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults = std::make_shared<MemoryUserDefaults>();
        makeModel();
        c.arrange(*model);
        EXPECT_EQ(model->statusTitle(), c.title);
        EXPECT_EQ(model->statusDetail(), c.detail);
        EXPECT_EQ(model->primaryActionTitle(), c.action);
    }

    defaults = std::make_shared<MemoryUserDefaults>();
    makeModel({"KelvoMac"}, false);
    EXPECT_EQ(model->serverStatusLabel(), "Not checked");
    EXPECT_EQ(model->primaryActionTitle(), "Finish setup");
}

TEST_F(AppModelTest, ServerDependentTextsAndGuards) {
    makeModel();
    auto with = [&](std::optional<std::int64_t> devices, std::optional<bool> keepRunning, std::optional<bool> joined) {
        auto s = control->next(SS::ready);
        s.activeDevices = devices;
        s.keepRunning = keepRunning;
        s.joined = joined;
        model->setSession(s);
    };
    with(2, true, true);
    EXPECT_EQ(model->disconnectConfirmationText(), "Your other devices will stay connected.");
    EXPECT_FALSE(model->canStopServer());
    with(1, true, true);
    EXPECT_EQ(model->disconnectConfirmationText(),
              "Your server will stay running for fast connection. AWS charges continue.");
    EXPECT_TRUE(model->canStopServer());
    with(1, std::nullopt, false);
    EXPECT_FALSE(model->canStopServer());
    with(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(model->disconnectConfirmationText(), "Your server will stop.");
    EXPECT_TRUE(model->canStopServer());
    EXPECT_TRUE(model->hasActiveConnection());  // a running server with joined absent
    model->setSelectedRegion("eu-central-9");
    EXPECT_EQ(model->locationName(), "eu-central-9");
}

// Every snapshot passes one gate: older revisions are dropped, a reply without a manifest keeps the
// stored one, and the selected region follows a server session this device takes part in.
TEST_F(AppModelTest, SnapshotsAreAppliedByRevisionManifestAndRegion) {
    makeModel();
    auto seven = control->next(SS::starting);
    seven.revision = 7;
    seven.backend = BackendManifest{};
    seven.backend->version = "1.4.0";
    model->applySessionSnapshot(seven, true);
    auto six = seven;
    six.revision = 6;
    six.serverState = SS::ready;
    model->applySessionSnapshot(six, true);
    EXPECT_EQ(model->session().serverState, SS::starting);

    auto reply = seven;
    reply.backend.reset();
    reply.region = "eu-central-1";
    model->applySessionSnapshot(reply, false);
    ASSERT_TRUE(model->session().backend);
    EXPECT_EQ(model->selectedRegion(), "eu-central-1");
    EXPECT_FALSE(defaults->contains("selectedRegion"));
    model->applySessionSnapshot(reply, true);
    EXPECT_FALSE(model->session().backend);

    model->setHasPendingLocationSelection(true);
    reply.region = "ap-southeast-2";
    model->applySessionSnapshot(reply, true);
    EXPECT_EQ(model->selectedRegion(), "eu-central-1");

    model->setCancellingStartup(true);
    auto notJoined = reply;
    notJoined.joined = false;
    model->applySessionSnapshot(notJoined, true);
    EXPECT_FALSE(model->cancellingStartup());
}

}  // namespace
}  // namespace kelvo::connectiontest
