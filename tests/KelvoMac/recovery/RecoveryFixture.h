// Access recovery against local fakes: the AWS-hosted MCP server over one in-memory AWS account
// (its stacks in FakeCloudFormation, whose creation hooks act for the installation's pairing and
// approval templates), the installation's
// backend (control API, pairing endpoints, "recovery/revoke") with one paired phone, and the
// owner function that reaches the installation. Everything is reached through the CONNECT proxy
// with the test CA trusted; waits run on virtual time.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "KelvoMac/aws/InstallTransport.h"
#include "KelvoMac/recovery/AWSRecovery.h"
#include "Platform/app/MemoryKeychain.h"
#include "Platform/app/Resources.h"
#include "Platform/app/UserDefaults.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "Platform/core/Crypto.h"
#include "tests/KelvoMac/api/ApiTestSupport.h"
#include "tests/fakes/ConnectProxy.h"
#include "tests/fakes/FakeAWSAccount.h"
#include "tests/fakes/FakeBackend.h"
#include "tests/fakes/FakeCloudFormation.h"
#include "tests/fakes/FakeMCPServer.h"
#include "tests/fakes/TestPki.h"

namespace kelvo::recoverytest {

using Json = nlohmann::ordered_json;

inline constexpr char kAccount[] = "123456789012";
inline constexpr char kTag[] = "prod-7";
inline constexpr char kOwnerARN[] = "arn:aws:lambda:us-west-2:123456789012:function:BrindleVPN-Owner";
inline constexpr char kRole[] = "arn:aws:iam::123456789012:role/KelvoPairRole";
inline constexpr char kPairingTemplate[] = "https://kelvo-templates.s3.us-west-2.amazonaws.com/pair.json";
inline constexpr char kApprovalTemplate[] = "https://kelvo-templates.s3.us-west-2.amazonaws.com/approve.json";

// A keychain that can refuse the n-th save of one item, standing in for a quit at that point.
class SaveFailingKeychain final : public KeychainBackend {
public:
    KeychainReadResult copyMatching(const std::string& account) override { return inner.copyMatching(account); }
    long update(const std::string& account, const Bytes& data) override;
    long add(const std::string& account, const Bytes& data) override;
    long remove(const std::string& account) override { return inner.remove(account); }

    MemoryKeychain inner;
    std::string watched = AWSRecovery::recordAccount;
    int saves = 0;       // saves of the watched item so far
    int failAtSave = 0;  // 0: never
private:
    bool refuse();
};

class RecoveryFixture : public ::testing::Test {
public:
    enum class Mode { owner, stack };

protected:
    static fakes::TestPki& pki();
    static fakes::ConnectProxy& proxy();

    void SetUp() override;
    void TearDown() override;

    // The installation stack as DescribeStacks lists it.
    Json installationStack(Mode mode, std::optional<std::string> recoveryVersion = "2") const;
    void putInstallation(Mode mode, std::optional<std::string> recoveryVersion = "2");
    Json& stacks() { return account->state("cloudformation")["stacks"]; }

    NativeGrant grant(double lifetime = 3600) const;
    // A sign-in step that yields grant() and counts its runs.
    AWSRecovery::SignInStep signIn();
    // A new AWSRecovery on the fixture's keychain, as after a launch.
    std::unique_ptr<AWSRecovery> relaunch();

    // Runs a recovery operation to its end, letting virtual time pass only while it pauses.
    void run(QCoro::Task<>&& task);
    // Runs the recovery from wherever its record stands to the end of a step: discovery and
    // choice of the first target when none is chosen, otherwise the restore.
    void drive(AWSRecovery& recovery);

    VirtualSleepScheduler scheduler;
    std::shared_ptr<SaveFailingKeychain> keychain = std::make_shared<SaveFailingKeychain>();
    std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
    std::shared_ptr<MemoryResourceLoader> resources = std::make_shared<MemoryResourceLoader>();
    std::unique_ptr<fakes::FakeAWSAccount> account;
    std::unique_ptr<fakes::FakeCloudFormation> cloudFormation;
    std::unique_ptr<fakes::FakeMCPServer> mcp;
    std::unique_ptr<fakes::FakeBackend> backend;
    std::unique_ptr<InstallTransport> transport;
    std::unique_ptr<AWSRecovery> recovery;
    std::string phoneKeyId;
    int signIns = 0;
    // How many DescribeStacks polls a new pairing stack reports "CREATE_IN_PROGRESS" first.
    int pairingStackDelay = 0;
    std::function<BackendUpdateDelivery()> delivery;  // the recovery update's package
};

std::string installationIdFor(const std::string& tag);

}  // namespace kelvo::recoverytest
