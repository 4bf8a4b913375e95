// The update record in a real Secret Service (a private bus and keyring, with-secret-service.sh):
// stored by one updater, restored by the next launch, removed by the finish.
#include <gtest/gtest.h>

#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/updater/BackendUpdater.h"
#include "Platform/app/SecretServiceKeychain.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"
#include "tests/Platform/app/AppTestSupport.h"

namespace kelvo {
namespace {

QCoro::Task<ServerUpdateStatus> unreachable() {
    throw KelvoError("Couldn’t reach your VPN.");
    co_return ServerUpdateStatus{};
}

TEST(SecretServiceUpdateRecord, SurvivesARelaunchAndIsRemovedAtTheEnd) {
    KeychainStore::setBackend(std::make_shared<SecretServiceKeychain>());
    VirtualSleepScheduler scheduler;
    const auto live = [&] { return BackendUpdateEnvironment::live(scheduler); };
    live().remove();

    BackendUpdateTarget target;
    target.version = "1.3.0";
    target.sha256 = std::string(64, 'a');
    target.installerSha256 = std::string(64, 'b');
    target.publicKey = std::string(43, 'A');
    target.upgradeFrom = {"1.2.0"};
    const DeploymentConfiguration configuration(*URL::parse("https://abc123defg.execute-api.us-west-2.amazonaws.com"),
                                                "us-west-2", std::string(32, 'c'), "123456789012");
    BackendManifest backend;
    backend.schemaVersion = 1;
    backend.version = "1.2.0";
    backend.features = {"backend-updates", "paired-device-updates"};
    // The live set with the policy offering the release and a backend that cannot be reached.
    const auto environment = [&] {
        auto e = live();
        e.policy = [target] {
            AppBackendPolicy policy;
            policy.target = target;
            return std::optional(policy);
        };
        e.remote = [](DeploymentConfiguration, std::string, std::optional<BackendUpdateTarget>, CancellationToken) {
            return unreachable();
        };
        return e;
    };
    std::optional<BackendUpdateRecord> record;
    {
        BackendUpdater updater(environment(), &scheduler.clock());
        EXPECT_EQ(updater.record(), std::nullopt);
        test::await(updater.prepare(configuration, backend));
        EXPECT_EQ(updater.error(), "Couldn’t reach your VPN.");
        record = updater.record();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->phase, "remote-start");
    }
    BackendUpdater relaunched(environment(), &scheduler.clock());
    EXPECT_EQ(relaunched.record(), record);
    EXPECT_TRUE(KeychainStore::read(BackendUpdateEnvironment::recordAccount, false).has_value());

    live().remove();
    EXPECT_EQ(KeychainStore::read(BackendUpdateEnvironment::recordAccount, false), std::nullopt);
    EXPECT_EQ(BackendUpdater(live(), &scheduler.clock()).record(), std::nullopt);
}

}  // namespace
}  // namespace kelvo
