// Everything an installation talks to, as local fakes reached by their real host names through
// the CONNECT proxy: the setup service, the AWS sign-in service, the AWS-hosted MCP server with
// one in-memory AWS account and its CloudFormation, the installer worker and the deployed
// backend. The installer runs on a virtual clock that moves only at its own waits (a step of at
// most 8 s while it sleeps); request time-outs run on a clock that never moves. Keychain and
// defaults are in memory, and the sign-in browser is scripted, unless a test puts its own in
// `keychainBackend` and `browserFactory` before SetUp; a restart is a new NativeInstaller reading
// the same keychain.
#pragma once

#include <gtest/gtest.h>

#include <QObject>
#include <memory>
#include <optional>
#include <string>

#include "KelvoMac/aws/InstallTransport.h"
#include "KelvoMac/installer/NativeInstaller.h"
#include "Platform/app/MemoryKeychain.h"
#include "Platform/app/UserDefaults.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "tests/KelvoMac/api/ApiTestSupport.h"
#include "tests/KelvoMac/aws/ScriptedBrowserSession.h"
#include "tests/fakes/ConnectProxy.h"
#include "tests/fakes/FakeAWSAccount.h"
#include "tests/fakes/FakeAWSSignIn.h"
#include "tests/fakes/FakeBackend.h"
#include "tests/fakes/FakeCloudFormation.h"
#include "tests/fakes/FakeInstallerWorker.h"
#include "tests/fakes/FakeMCPServer.h"
#include "tests/fakes/FakeSetupService.h"
#include "tests/fakes/TestPki.h"

namespace kelvo::installertest {

using Json = nlohmann::ordered_json;

class InstallerFixture : public ::testing::Test {
protected:
    static fakes::TestPki& pki();
    static fakes::ConnectProxy& proxy();

    void SetUp() override;
    void TearDown() override;

    // A new installer on the test's keychain and defaults (a launch of the application).
    std::unique_ptr<NativeInstaller> makeInstaller();
    void restart() {
        installer.reset();
        VirtualSleepScheduler::drainEvents();
        installer = makeInstaller();
    }

    std::string linkFor(const std::string& code) const;
    // A fresh valid code's link opened and redeemed; fails the test when it is refused.
    std::string openNewLink();
    // The sentence openSetupLink threw, or "" when it succeeded.
    std::string openLink(const std::string& link);
    // One run to its end, the clock moving at the installer's waits.
    void run(std::optional<bool> accountChoice = std::nullopt);
    // Runs until the installer records this much (or the run ends).
    void runUntil(std::optional<bool> accountChoice, const std::function<bool()>& reached);
    // Spins the event loop, stepping the clock to the installer's waits, until done.
    bool drive(const std::function<bool()>& done, int limitSeconds = 600);

    std::optional<NativeInstallRecord> stored(const char* account = NativeInstaller::recordAccount) const;
    void store(const NativeInstallRecord& record, const char* account = NativeInstaller::recordAccount);
    // Stack name and worker of the installation under way.
    std::string stackName() const;

    // Sleeps of the installer counted by the stepping driver, by length in seconds.
    std::map<int, int> sleeps;

    VirtualSleepScheduler scheduler;  // the installer's clock and waits; the fakes' time
    VirtualSleepScheduler timeouts;   // request time-outs: never moved
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
    // Where the installer and the enrollment keep their items.
    std::shared_ptr<KeychainBackend> keychainBackend = keychain;
    // The sign-in's browser; empty: the scripted one.
    AWSBrowserSession::Factory browserFactory;
    std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
    std::unique_ptr<fakes::FakeAWSAccount> account;
    std::unique_ptr<fakes::FakeCloudFormation> cloudFormation;
    std::unique_ptr<fakes::FakeAWSSignIn> signIn;
    std::unique_ptr<fakes::FakeMCPServer> mcp;
    std::unique_ptr<fakes::FakeSetupService> setup;
    std::unique_ptr<fakes::FakeBackend> backend;
    std::unique_ptr<fakes::FakeInstallerWorker> worker;
    std::unique_ptr<InstallTransport> transport;
    awstest::ScriptedBrowserSession::Last lastBrowser =
        std::make_shared<std::shared_ptr<awstest::ScriptedBrowserSession>>();
    std::unique_ptr<NativeInstaller> installer;
    // The package options the setup service handed out last.
    std::optional<Json> planOptions;

private:
    std::unique_ptr<QObject> watchContext_;
};

}  // namespace kelvo::installertest
