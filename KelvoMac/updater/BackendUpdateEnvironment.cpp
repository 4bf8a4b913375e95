#include "KelvoMac/updater/BackendUpdateEnvironment.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "KelvoMac/api/AWSControlClient.h"
#include "KelvoMac/api/BackendPolicyResource.h"
#include "KelvoMac/api/DeviceAuth.h"
#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/aws/InstallTransport.h"
#include "KelvoMac/aws/NativeAWS.h"
#include "KelvoMac/updater/NativeBackendUpdateAWS.h"
#include "Platform/app/SleepScheduler.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {

// Each call gets a private control client: it never shares a live-status socket with the
// application model's client, and it is dropped when the call ends.
std::shared_ptr<AWSControlClient> privateClient(const DeploymentConfiguration& configuration) {
    return AWSControlClient::create(configuration, std::make_shared<DeviceAuth>(configuration));
}

QCoro::Task<ServerUpdateStatus> remoteUpdate(DeploymentConfiguration configuration, std::string method,
                                             std::optional<BackendUpdateTarget> target, CancellationToken token) {
    const auto client = privateClient(configuration);
    co_return co_await client->remoteUpdate(std::move(method), std::move(target), std::move(token));
}

QCoro::Task<ServerSession> currentSession(DeploymentConfiguration configuration, CancellationToken token) {
    const auto client = privateClient(configuration);
    co_return co_await client->currentSession(std::move(token));
}

QCoro::Task<ServerSession> removeServer(DeploymentConfiguration configuration, std::string sessionId,
                                        CancellationToken token) {
    const auto client = privateClient(configuration);
    co_return co_await client->deleteServer(std::move(sessionId), std::move(token));
}

// The installation's own endpoint revokes the refresh token; it is not device-signed.
QCoro::Task<> revokeSignIn(NativeGrant grant, DeploymentConfiguration configuration, CancellationToken token) {
    nlohmann::ordered_json body{{"clientID", grant.clientID}, {"refreshToken", grant.refresh}};
    const SetupReply reply = co_await InstallTransport::shared().sendSetupRequest(
        configuration.apiURL.appendingPathComponent("recovery/revoke"), std::move(body), std::nullopt, {}, false,
        std::move(token));
    const auto revoked = reply.object.find("revoked");
    if (revoked == reply.object.end() || !revoked->is_boolean() || !revoked->get<bool>())
        throw KelvoError("Couldn’t finish AWS sign-out. Resume to retry.");
}

QCoro::Task<> waitSeconds(SleepScheduler* scheduler, double seconds, CancellationToken token) {
    co_await sleepFor(*scheduler, std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds)),
                      std::move(token));
}

}  // namespace

BackendUpdateEnvironment BackendUpdateEnvironment::live() {
    return live(SleepScheduler::system());
}

BackendUpdateEnvironment BackendUpdateEnvironment::live(SleepScheduler& scheduler) {
    BackendUpdateEnvironment e;
    e.remote = remoteUpdate;
    e.signIn = [scheduler = &scheduler](CancellationToken token) {
        return NativeAWS::signIn(false, std::nullopt, std::move(token), AWSSignInEnvironment{nullptr, scheduler, {}});
    };
    e.aws = [](NativeGrant grant) -> std::shared_ptr<BackendUpdateAWS> {
        return std::make_shared<NativeBackendUpdateAWS>(std::move(grant));
    };
    e.delivery = [](BackendUpdateTarget target, CancellationToken token) {
        return BackendUpdateDelivery::fetch(std::move(target), std::move(token));
    };
    e.policy = []() -> std::optional<AppBackendPolicy> { return cachedBackendPolicy().policy; };
    e.status = currentSession;
    e.deleteServer = removeServer;
    e.revoke = revokeSignIn;
    e.read = [] { return KeychainStore::read(recordAccount, false); };
    e.write = [](Bytes bytes) { KeychainStore::save(bytes, recordAccount, false); };
    e.remove = [] {
        const long status = KeychainStore::deleteItem(KeychainStore::query(recordAccount, false));
        if (status != keychain::success && status != keychain::itemNotFound)
            throw KelvoError("Could not remove credentials from the Keychain.");
    };
    e.wait = [scheduler = &scheduler](double seconds, CancellationToken token) {
        return waitSeconds(scheduler, seconds, std::move(token));
    };
    return e;
}

}  // namespace kelvo
