// The network client of one installation's control API: every call goes through one pipeline
// (build, sign, send, log, retry, map the status), the session operations, the live-status
// channel on a WebSocket, and the device, settings, pairing-window and update operations.
//
// Confined to the main thread. Made with create(): its coroutines keep the client alive while
// they run. A new configuration gets a new client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/BackendUpdateTarget.h"
#include "KelvoCore/DeploymentConfiguration.h"
#include "KelvoMac/api/BackendPolicyResource.h"
#include "KelvoMac/api/ControlClient.h"
#include "KelvoMac/api/ControlRecords.h"
#include "KelvoMac/api/DeviceAuth.h"
#include "KelvoMac/api/PairedDevice.h"
#include "KelvoMac/api/PairingWindowStatus.h"
#include "KelvoMac/api/PhoneProposal.h"
#include "KelvoMac/api/ServerPreferences.h"
#include "KelvoMac/api/ServerUpdateStatus.h"
#include "Platform/app/HttpClient.h"
#include "Platform/app/SleepScheduler.h"
#include "Platform/app/TaskHandle.h"
#include "Platform/app/WebSocketTask.h"

namespace kelvo {

// What an AWSControlClient runs on besides its configuration; tests hand in virtual time and a
// fixed backend policy.
struct AWSControlClientEnvironment {
    SleepScheduler* scheduler = nullptr;  // null: the system scheduler
    std::function<const BackendPolicyOutcome&()> policy = []() -> const BackendPolicyOutcome& {
        return cachedBackendPolicy();
    };
};

class AWSControlClient final : public ControlClient, public std::enable_shared_from_this<AWSControlClient> {
public:
    using Update = control::Update;
    using Ticket = control::Ticket;
    using Locations = control::Locations;
    using Failure = control::Failure;
    using Result = control::Result;

    static constexpr std::chrono::seconds requestTimeout{20};
    static constexpr std::chrono::seconds firstUpdateLimit{20};
    static constexpr std::chrono::seconds updateLimit{90};
    // Replies above this size are refused as unreadable.
    static constexpr std::size_t maxReplyBytes = 2 * 1024 * 1024;

    using Environment = AWSControlClientEnvironment;

    static std::shared_ptr<AWSControlClient> create(DeploymentConfiguration configuration,
                                                    std::shared_ptr<const DeviceAuth> auth,
                                                    Environment environment = {});
    ~AWSControlClient() override;

    const DeploymentConfiguration& configuration() const { return configuration_; }
    const std::shared_ptr<const DeviceAuth>& auth() const { return auth_; }

    // --- the request pipeline ---
    // One control call: the retry rule for the call, then its attempts. The reply is returned
    // whatever its status; transport, authorization and cancellation errors propagate.
    QCoro::Task<HttpResponse> sendControlRequest(std::string method, std::string path,
                                                 std::optional<std::string> idempotencyKey, std::optional<Bytes> body,
                                                 CancellationToken token = {});
    // One attempt: build, sign, send, log a failed status.
    QCoro::Task<HttpResponse> makeControlRequest(std::string method, std::string path,
                                                 std::optional<std::string> idempotencyKey, std::optional<Bytes> body,
                                                 CancellationToken token = {});
    static bool isStatusUnconfirmed(const HttpResponse& response);
    static void validateControlResponse(const HttpResponse& response, bool deviceScoped);

    // --- ControlClient ---
    QCoro::Task<ServerSession> currentSession(CancellationToken token = {}) override;
    std::optional<bool> liveSupported() const override { return liveSupported_; }
    QCoro::Task<ServerSession> refreshLiveStatus(CancellationToken token = {}) override;
    void stopLiveUpdates() override;
    QCoro::Task<> startLiveUpdates(CancellationToken token = {}) override;
    QCoro::Task<std::vector<VPNLocation>> fetchLocations(CancellationToken token = {}) override;
    QCoro::Task<ConnectionStart> startSession(std::string startId, std::string region,
                                              CancellationToken token = {}) override;
    QCoro::Task<ServerSession> endSession(std::string sessionId, CancellationToken token = {}) override;
    QCoro::Task<ServerSession> deleteServer(std::string sessionId, CancellationToken token = {}) override;
    QCoro::Task<std::optional<SessionCredentials>> fetchSessionCredentials(std::string sessionId,
                                                                           CancellationToken token = {}) override;
    QCoro::Task<ServerSession> switchLocation(std::string sessionId, std::string requestId, std::string region,
                                              CancellationToken token = {}) override;
    QCoro::Task<std::optional<SessionCredentials>> fetchSwitchCredentials(std::string switchId,
                                                                          CancellationToken token = {}) override;
    QCoro::Task<ServerSession> commitSwitch(std::string switchId, CancellationToken token = {}) override;
    QCoro::Task<ServerSession> cancelSwitch(std::string switchId, CancellationToken token = {}) override;

    // --- operations of a real installation only ---
    QCoro::Task<std::vector<PairedDevice>> listDevices(CancellationToken token = {});
    QCoro::Task<> removeDevice(std::string deviceId, CancellationToken token = {});
    QCoro::Task<ServerPreferences> fetchServerPreferences(CancellationToken token = {});
    QCoro::Task<ServerPreferences> updateServerPreferences(ServerPreferences preferences, CancellationToken token = {});
    QCoro::Task<ServerSession> stopServer(std::string sessionId, CancellationToken token = {});
    QCoro::Task<PairingWindowStatus> pairingWindowStatus(bool open, CancellationToken token = {});
    QCoro::Task<> approvePairing(std::string windowId, PhoneProposal proposal, CancellationToken token = {});
    QCoro::Task<ServerUpdateStatus> remoteUpdate(std::string method, std::optional<BackendUpdateTarget> target,
                                                 CancellationToken token = {});

    // --- live-status internals, exposed for their tests ---
    // Joins the opening in flight or starts one; the first snapshot of the new channel, or none
    // when live status is not available.
    QCoro::Task<std::optional<ServerSession>> openLiveChannel(CancellationToken token = {});
    bool hasLiveSocket() const { return socket_ != nullptr; }
    bool isOpeningLiveChannel() const { return openingTask_.isValid(); }
    std::uint64_t socketGeneration() const { return socketGeneration_; }

private:
    AWSControlClient(DeploymentConfiguration configuration, std::shared_ptr<const DeviceAuth> auth,
                     Environment environment);

    QCoro::Task<HttpResponse> send(HttpRequest request, CancellationToken token);
    // A pipeline call whose reply is validated and decoded as a session.
    QCoro::Task<ServerSession> sessionCall(std::string method, std::string path, std::optional<std::string> key,
                                           std::optional<Bytes> body, CancellationToken token);
    QCoro::Task<std::optional<SessionCredentials>> credentialsCall(std::string path, CancellationToken token);
    QCoro::Task<HttpResponse> validatedCall(std::string method, std::string path, std::optional<Bytes> body,
                                            CancellationToken token);

    QCoro::Task<std::optional<ServerSession>> connectLiveChannel(CancellationToken token);
    QCoro::Task<ServerSession> nextLiveUpdate(std::shared_ptr<WebSocketTask> socket, Clock::Duration limit,
                                              CancellationToken token);
    static QCoro::Task<ServerSession> receiveLiveUpdate(std::shared_ptr<WebSocketTask> socket, CancellationToken token);
    // The endpoint to open for a ticket that passed its checks; throws "Invalid live status endpoint.".
    std::string liveSocketURL(const Ticket& ticket) const;

    DeploymentConfiguration configuration_;
    std::shared_ptr<const DeviceAuth> auth_;
    std::shared_ptr<WebSocketTask> socket_;
    TaskHandle<std::optional<ServerSession>> openingTask_;
    std::uint64_t socketGeneration_;
    std::optional<bool> liveSupported_;

    SleepScheduler* scheduler_;
    std::function<const BackendPolicyOutcome&()> policy_;
    HttpClient http_;
};

}  // namespace kelvo
