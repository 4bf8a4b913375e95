// The operations only a client of a real installation offers: devices, server settings, the
// server stop, the pairing window and its approvals, and self-applied backend updates.
#include <nlohmann/json.hpp>

#include "KelvoMac/api/AWSControlClient.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {

// All operations here except stopServer and approvePairing go through this helper. The request is
// sent through sendControlRequest and validated as not device-scoped, so any non-2xx status throws
// before a caller decodes the body.
QCoro::Task<HttpResponse> AWSControlClient::validatedCall(std::string method, std::string path,
                                                          std::optional<Bytes> body, CancellationToken token) {
    // self keeps the client alive across the co_await, because members are used after the
    // coroutine resumes; each coroutine below does the same.
    auto self = shared_from_this();
    auto response =
        co_await sendControlRequest(std::move(method), std::move(path), std::nullopt, std::move(body), token);
    validateControlResponse(response, false);
    co_return response;
}

QCoro::Task<std::vector<PairedDevice>> AWSControlClient::listDevices(CancellationToken token) {
    auto self = shared_from_this();
    const auto response = co_await validatedCall("GET", "devices", std::nullopt, token);
    // A successful reply whose body is not a device list still throws json::JsonError here, after
    // the server has already answered.
    auto devices = Result::decode(toString(response.body)).devices;
    PairedDevice::sortForDisplay(devices);
    co_return devices;
}

QCoro::Task<> AWSControlClient::removeDevice(std::string deviceId, CancellationToken token) {
    auto self = shared_from_this();
    co_await validatedCall("DELETE", "devices/" + deviceId, std::nullopt, token);
}

QCoro::Task<ServerPreferences> AWSControlClient::fetchServerPreferences(CancellationToken token) {
    auto self = shared_from_this();
    const auto response = co_await validatedCall("GET", "server-settings", std::nullopt, token);
    co_return ServerPreferences::decode(toString(response.body));
}

QCoro::Task<ServerPreferences> AWSControlClient::updateServerPreferences(ServerPreferences preferences,
                                                                         CancellationToken token) {
    auto self = shared_from_this();
    // The returned settings are decoded from the reply, not echoed from the argument, so the
    // caller gets what the server now holds.
    const auto response = co_await validatedCall("PUT", "server-settings", toBytes(preferences.encode()), token);
    co_return ServerPreferences::decode(toString(response.body));
}

QCoro::Task<ServerSession> AWSControlClient::stopServer(std::string sessionId, CancellationToken token) {
    // Not a coroutine: the task comes straight from sessionCall, which handles the reply and its
    // validation.
    return sessionCall("POST", "session/" + sessionId + "/stop", std::nullopt, std::nullopt, std::move(token));
}

QCoro::Task<PairingWindowStatus> AWSControlClient::pairingWindowStatus(bool open, CancellationToken token) {
    auto self = shared_from_this();
    // POST when open is true and GET otherwise; both replies decode to the same status record.
    const auto response = co_await validatedCall(open ? "POST" : "GET", "pairing/window", std::nullopt, token);
    co_return PairingWindowStatus::decode(toString(response.body));
}

QCoro::Task<> AWSControlClient::approvePairing(std::string windowId, PhoneProposal proposal, CancellationToken token) {
    auto self = shared_from_this();
    json::ObjectWriter w;
    w.set("windowId", std::string_view(windowId))
        .set("proposalId", std::string_view(proposal.proposalId))
        .set("keyId", std::string_view(proposal.keyId));

    // Its own request: no live-status header, no log line, sent once.
    HttpRequest request;
    request.url = configuration_.apiURL.appendingPathComponent("pairing/approve").string();
    request.timeout = requestTimeout;
    request.method = "POST";
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = toBytes(json::write(w.json()));
    co_await auth_->authorizeRequest(request, std::nullopt, token);

    const auto response = co_await send(std::move(request), token);
    // A status of zero or below means no HTTP reply arrived. It is reported here instead of
    // reaching validateControlResponse, which would otherwise throw the generic "request failed"
    // message.
    if (response.status <= 0) throw KelvoError("No approval response.");
    validateControlResponse(response, false);
}

QCoro::Task<ServerUpdateStatus> AWSControlClient::remoteUpdate(std::string method,
                                                               std::optional<BackendUpdateTarget> target,
                                                               CancellationToken token) {
    auto self = shared_from_this();
    // Without a target the request carries no body, so the same path serves either method.
    std::optional<Bytes> body;
    if (target) {
        json::ObjectWriter w;
        w.set("version", std::string_view(target->version)).set("sha256", std::string_view(target->sha256));
        body = toBytes(json::write(w.json()));
    }
    const auto response = co_await validatedCall(std::move(method), "update", std::move(body), token);
    co_return ServerUpdateStatus::decode(toString(response.body));
}

}  // namespace kelvo
