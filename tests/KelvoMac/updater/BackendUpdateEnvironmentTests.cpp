// The live environment's own effects: the update record's keychain item, the waits on the
// injected clock, and the sign-in revocation against a local installation endpoint reached by its
// real-looking name through the CONNECT proxy.
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <nlohmann/json.hpp>

#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/updater/BackendUpdateEnvironment.h"
#include "Platform/app/MemoryKeychain.h"
#include "Platform/app/NetworkAccess.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "Platform/core/Errors.h"
#include "tests/KelvoMac/api/ApiTestSupport.h"
#include "tests/KelvoMac/updater/UpdaterTestNetwork.h"
#include "tests/fakes/HttpsServer.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

// A keychain whose deletes fail with one status.
class RefusingKeychain final : public KeychainBackend {
public:
    explicit RefusingKeychain(long status) : status_(status) {}
    KeychainReadResult copyMatching(const std::string&) override { return {keychain::itemNotFound, {}}; }
    long update(const std::string&, const Bytes&) override { return keychain::itemNotFound; }
    long add(const std::string&, const Bytes&) override { return keychain::success; }
    long remove(const std::string&) override { return status_; }

private:
    long status_;
};

class EnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = KeychainStore::backend();
        KeychainStore::setBackend(memory);
    }
    void TearDown() override { KeychainStore::setBackend(previous_); }

    std::shared_ptr<MemoryKeychain> memory = std::make_shared<MemoryKeychain>();
    VirtualSleepScheduler scheduler;
    BackendUpdateEnvironment environment = BackendUpdateEnvironment::live(scheduler);

private:
    std::shared_ptr<KeychainBackend> previous_;
};

TEST_F(EnvironmentTest, RecordItemReadWriteRemove) {
    EXPECT_EQ(environment.read(), std::nullopt);
    EXPECT_NO_THROW(environment.remove());  // nothing stored is no failure

    environment.write(toBytes(R"({"id":"u-1"})"));
    EXPECT_EQ(environment.read(), toBytes(R"({"id":"u-1"})"));
    EXPECT_TRUE(memory->copyMatching("backend-update-v1").data.has_value());
    environment.write(toBytes(R"({"id":"u-2"})"));
    EXPECT_EQ(environment.read(), toBytes(R"({"id":"u-2"})"));

    environment.remove();
    EXPECT_EQ(environment.read(), std::nullopt);
}

TEST_F(EnvironmentTest, RemoveFailsOnAnyOtherStatus) {
    KeychainStore::setBackend(std::make_shared<RefusingKeychain>(keychain::interactionNotAllowed));
    try {
        environment.remove();
        ADD_FAILURE() << "no failure";
    } catch (const KelvoError& e) {
        EXPECT_EQ(e.message(), "Could not remove credentials from the Keychain.");
    }
}

TEST_F(EnvironmentTest, WaitRunsOnTheInjectedClockAndEndsAtCancellation) {
    CancellationToken token;
    apitest::Watched<void> waiting(environment.wait(3, token));
    scheduler.advance(2999ms);
    EXPECT_FALSE(waiting.finished());
    scheduler.advance(1ms);
    EXPECT_NO_THROW(waiting.get());

    apitest::Watched<void> cancelled(environment.wait(3, token));
    scheduler.advance(1s);
    token.cancel();
    EXPECT_THROW(cancelled.get(), CancellationError);
}

class RevokeTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& routes = updatertest::proxy();
        NetworkAccess::shared().clearConnectionCache();
        ASSERT_TRUE(server.listen());
        routes.route(updatertest::apiHost, server.port());
        server.setHandler([this](std::shared_ptr<fakes::HttpExchange> exchange) {
            requests.push_back(exchange->request());
            exchange->respond(status, {{"Content-Type", "application/json"}}, reply);
        });
    }
    void TearDown() override {
        test::spinUntil([] { return false; }, 0.02);
    }

    std::string revoke() {
        const DeploymentConfiguration configuration(
            *URL::parse("https://" + updatertest::apiHost.toStdString() + "/prod"), "us-west-2");
        const NativeGrant grant{"client-1", "access-token", "refresh/token", 1'800'000'000};
        try {
            apitest::await(environment.revoke(grant, configuration, {}));
            return "revoked";
        } catch (const KelvoError& e) {
            return e.message();
        }
    }

    VirtualSleepScheduler scheduler;
    BackendUpdateEnvironment environment = BackendUpdateEnvironment::live(scheduler);
    fakes::HttpsServer server{updatertest::pki().serverConfiguration(), scheduler.clock()};
    std::vector<fakes::RecordedRequest> requests;
    int status = 200;
    QByteArray reply;
};

TEST_F(RevokeTest, SucceedsOnlyWhenTheInstallationSaysRevoked) {
    const std::string unfinished = "Couldn’t finish AWS sign-out. Resume to retry.";
    const std::vector<std::pair<QByteArray, std::string>> cases = {
        {R"({"revoked":true})", "revoked"},    {R"({"revoked":false})", unfinished}, {R"({})", unfinished},
        {R"({"revoked":"true"})", unfinished}, {R"({"revoked":1})", unfinished},
    };
    for (const auto& [body, expected] : cases) {
        reply = body;
        EXPECT_EQ(revoke(), expected) << body.toStdString();
    }
    ASSERT_FALSE(requests.empty());
    const auto& request = requests.front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/prod/recovery/revoke");
    EXPECT_EQ(request.body, R"({"clientID":"client-1","refreshToken":"refresh\/token"})");
    EXPECT_FALSE(request.hasHeader("Authorization"));
}

}  // namespace
}  // namespace kelvo
