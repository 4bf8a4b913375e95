// The request pipeline and the session operations of AWSControlClient.
#include "KelvoMac/api/AWSControlClient.h"

#include <nlohmann/json.hpp>

#include "KelvoMac/api/ControlResponseRules.h"
#include "KelvoMac/aws/InstallationLogger.h"
#include "Platform/app/TransportError.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {
namespace {

SleepScheduler& schedulerOf(const AWSControlClient::Environment& environment) {
    return environment.scheduler ? *environment.scheduler : SleepScheduler::system();
}

std::string bodyText(const HttpResponse& response) {
    return toString(response.body);
}

// {"region": region}, compact.
Bytes regionBody(const std::string& region) {
    json::ObjectWriter w;
    w.set("region", std::string_view(region));
    return toBytes(json::write(w.json()));
}

}  // namespace

AWSControlClient::AWSControlClient(DeploymentConfiguration configuration, std::shared_ptr<const DeviceAuth> auth,
                                   Environment environment)
    : configuration_(std::move(configuration)),
      auth_(std::move(auth)),
      socketGeneration_(0),
      scheduler_(&schedulerOf(environment)),
      policy_(std::move(environment.policy)),
      http_(*scheduler_) {}

std::shared_ptr<AWSControlClient> AWSControlClient::create(DeploymentConfiguration configuration,
                                                           std::shared_ptr<const DeviceAuth> auth,
                                                           Environment environment) {
    return std::shared_ptr<AWSControlClient>(
        new AWSControlClient(std::move(configuration), std::move(auth), std::move(environment)));
}

AWSControlClient::~AWSControlClient() {
    // Nothing of ours runs any more (every coroutine holds the client); close what is left.
    if (openingTask_) openingTask_.cancel();
    if (socket_) socket_->cancel(WebSocketTask::goingAway);
}

// ---- pipeline --------------------------------------------------------------------------------

QCoro::Task<HttpResponse> AWSControlClient::send(HttpRequest request, CancellationToken token) {
    auto self = shared_from_this();
    try {
        co_return co_await http_.send(std::move(request), token, maxReplyBytes);
    } catch (const HttpBodyTooLarge&) {
        throw transportError(transport::cannotParseResponse);
    }
}

QCoro::Task<HttpResponse> AWSControlClient::makeControlRequest(std::string method, std::string path,
                                                               std::optional<std::string> idempotencyKey,
                                                               std::optional<Bytes> body, CancellationToken token) {
    auto self = shared_from_this();
    HttpRequest request;
    request.url = configuration_.apiURL.appendingPathComponent(path).string();
    request.timeout = requestTimeout;
    if (liveSupported_ == true) request.headers.push_back({"X-Kelvo-Events", "1"});
    request.method = method;
    if (idempotencyKey) request.headers.push_back({"Idempotency-Key", *idempotencyKey});
    if (body) {
        request.body = std::move(body);
        request.headers.push_back({"Content-Type", "application/json"});
    }
    // The signature covers method, path, body and key, so it comes last.
    co_await auth_->authorizeRequest(request, std::nullopt, token);

    auto response = co_await send(std::move(request), token);
    if (response.status <= 0) throw KelvoError("The server returned no response.");
    if (response.status >= 400) {
        installationLogger().error("Control response: " + method + " " + control::redactedPath(path) + ", HTTP " +
                                   std::to_string(response.status) + ", request " +
                                   response.header("apigw-requestid").value_or("unavailable"));
    }
    co_return response;
}

QCoro::Task<HttpResponse> AWSControlClient::sendControlRequest(std::string method, std::string path,
                                                               std::optional<std::string> idempotencyKey,
                                                               std::optional<Bytes> body, CancellationToken token) {
    auto self = shared_from_this();
    const auto rule = control::retryRule(method, path, idempotencyKey);
    if (rule == control::RetryRule::singleAttempt)
        co_return co_await makeControlRequest(method, path, idempotencyKey, body, token);

    for (int attempt = 0;; ++attempt) {
        token.throwIfCancelled();
        auto response = co_await makeControlRequest(method, path, idempotencyKey, body, token);
        const bool repeat = rule == control::RetryRule::everyServiceUnavailable ? response.status == 503
                                                                                : isStatusUnconfirmed(response);
        if (!repeat || attempt + 1 >= control::maxAttempts) co_return response;
        co_await sleepFor(*scheduler_, std::chrono::seconds(attempt + 1), token);
    }
}

bool AWSControlClient::isStatusUnconfirmed(const HttpResponse& response) {
    return control::isStatusUnconfirmed(response.status, response.body);
}

void AWSControlClient::validateControlResponse(const HttpResponse& response, bool deviceScoped) {
    control::validateControlResponse(response.status, response.body, deviceScoped);
}

// ---- session operations ----------------------------------------------------------------------

QCoro::Task<ServerSession> AWSControlClient::sessionCall(std::string method, std::string path,
                                                         std::optional<std::string> key, std::optional<Bytes> body,
                                                         CancellationToken token) {
    auto self = shared_from_this();
    const bool deviceScoped = method == "GET" && path == "session";
    auto response = co_await sendControlRequest(method, path, std::move(key), std::move(body), token);
    validateControlResponse(response, deviceScoped);
    co_return ServerSession::decode(bodyText(response));
}

QCoro::Task<ServerSession> AWSControlClient::currentSession(CancellationToken token) {
    return sessionCall("GET", "session", std::nullopt, std::nullopt, std::move(token));
}

QCoro::Task<std::vector<VPNLocation>> AWSControlClient::fetchLocations(CancellationToken token) {
    auto self = shared_from_this();
    auto response = co_await sendControlRequest("GET", "locations", std::nullopt, std::nullopt, token);
    if (response.status == 404) co_return std::vector<VPNLocation>{VPNLocation::oregon()};
    validateControlResponse(response, false);
    auto list = Locations::decode(bodyText(response));
    if (list.controlRegion != configuration_.region) throw KelvoError("Couldn’t load locations. Try again.");
    co_return std::move(list.locations);
}

QCoro::Task<ConnectionStart> AWSControlClient::startSession(std::string startId, std::string region,
                                                            CancellationToken token) {
    auto self = shared_from_this();
    const auto session = co_await currentSession(token);
    requireCompatibleBackend(policy_(), session.backend);
    auto response = co_await sendControlRequest("POST", "session", std::move(startId), regionBody(region), token);
    validateControlResponse(response, false);
    co_return ConnectionStart::decode(bodyText(response));
}

QCoro::Task<ServerSession> AWSControlClient::endSession(std::string sessionId, CancellationToken token) {
    return sessionCall("DELETE", "session/" + sessionId, std::nullopt, std::nullopt, std::move(token));
}

QCoro::Task<ServerSession> AWSControlClient::deleteServer(std::string sessionId, CancellationToken token) {
    return sessionCall("POST", "session/" + sessionId + "/delete", std::nullopt, std::nullopt, std::move(token));
}

QCoro::Task<std::optional<SessionCredentials>> AWSControlClient::credentialsCall(std::string path,
                                                                                 CancellationToken token) {
    auto self = shared_from_this();
    auto response = co_await sendControlRequest("GET", path, std::nullopt, std::nullopt, token);
    if (response.status == 409) co_return std::nullopt;
    validateControlResponse(response, false);
    co_return SessionCredentials::decode(bodyText(response));
}

QCoro::Task<std::optional<SessionCredentials>> AWSControlClient::fetchSessionCredentials(std::string sessionId,
                                                                                         CancellationToken token) {
    return credentialsCall("session/" + sessionId + "/credentials", std::move(token));
}

QCoro::Task<ServerSession> AWSControlClient::switchLocation(std::string sessionId, std::string requestId,
                                                            std::string region, CancellationToken token) {
    auto self = shared_from_this();
    const auto session = co_await currentSession(token);
    const auto& policy = policy_();
    requireCompatibleBackend(policy, session.backend);
    if (session.backend && !(policy.policy && policy.policy->supports("staged-switching", session.backend)))
        throw KelvoError("Update your backend to switch locations.");
    auto response = co_await sendControlRequest("POST", "session/" + sessionId + "/switch", std::move(requestId),
                                                regionBody(region), token);
    if (response.status == 404) throw KelvoError("Update your VPN setup to switch locations.");
    validateControlResponse(response, false);
    co_return ServerSession::decode(bodyText(response));
}

QCoro::Task<std::optional<SessionCredentials>> AWSControlClient::fetchSwitchCredentials(std::string switchId,
                                                                                        CancellationToken token) {
    return credentialsCall("switch/" + switchId + "/credentials", std::move(token));
}

QCoro::Task<ServerSession> AWSControlClient::commitSwitch(std::string switchId, CancellationToken token) {
    return sessionCall("POST", "switch/" + switchId + "/commit", std::nullopt, std::nullopt, std::move(token));
}

QCoro::Task<ServerSession> AWSControlClient::cancelSwitch(std::string switchId, CancellationToken token) {
    return sessionCall("DELETE", "switch/" + switchId, std::nullopt, std::nullopt, std::move(token));
}

}  // namespace kelvo
