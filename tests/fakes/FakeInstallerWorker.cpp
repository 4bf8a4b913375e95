#include "tests/fakes/FakeInstallerWorker.h"

#include "Platform/core/Crypto.h"
#include "tests/fakes/ConnectProxy.h"
#include "tests/fakes/FakeInstallation.h"
#include "tests/fakes/HttpsServer.h"

namespace kelvo::fakes {

namespace {

using Json = FakeInstallerWorker::Json;

// Tokens are only ever compared through this hex SHA-256 against the hashes held in plan_.
std::string digest(const std::string& text) {
    return crypto::sha256Hex(std::string_view(text));
}

Json validation(const char* message) {
    return {{"accepted", false}, {"failureType", "SetupValidation"}, {"message", message}};
}

}  // namespace

// The reply script ends with COMPLETE, built from the installation's URLs. Each request is
// recorded before it is answered, so refused requests also show up in requests().
FakeInstallerWorker::FakeInstallerWorker(const QSslConfiguration& tls, const Clock& clock,
                                         FakeInstallation& installation, QString host)
    : server_(std::make_unique<HttpsServer>(tls, clock)), installation_(installation), host_(std::move(host)) {
    replies_ = {Json{{"phase", "RECEIVING"}}, Json{{"phase", "DEPLOYING"}}, completeReply()};
    server_->setHandler([this](std::shared_ptr<HttpExchange> exchange) {
        const RecordedRequest& request = exchange->request();
        requests_.append(request);
        answer(request, [exchange](int status, const Json& body) {
            exchange->respond(status, {{"Content-Type", "application/json"}}, QByteArray::fromStdString(body.dump()));
        });
    });
}

FakeInstallerWorker::~FakeInstallerWorker() = default;

bool FakeInstallerWorker::listen() {
    return server_->listen();
}

// The proxy sends connections for host_ to this server's local port, which is only known after
// listen().
void FakeInstallerWorker::routeThrough(ConnectProxy& proxy) const {
    proxy.route(host_, server_->port());
}

// Only exact path matches are kept, in arrival order.
QList<RecordedRequest> FakeInstallerWorker::requests(const QByteArray& path) const {
    QList<RecordedRequest> out;
    for (const auto& r : requests_)
        if (r.path == path) out.append(r);
    return out;
}

Json FakeInstallerWorker::completeReply() const {
    return {{"phase", "COMPLETE"},
            {"outputs",
             {{"PairingPage", installation_.pairingURL().toStdString() + "/"},
              {"ApiURL", installation_.apiURL().toStdString()}}}};
}

// This refuses when there is no plan, no Authorization header or no "Bearer " prefix. Otherwise it
// hashes the text after the 7-character prefix.
bool FakeInstallerWorker::bearerMatches(const RecordedRequest& request, const char* digestKey) const {
    const auto header = request.header("Authorization");
    if (!plan_ || !header || !header->startsWith("Bearer ")) return false;
    return digest(header->mid(7).toStdString()) == plan_->value(digestKey, std::string());
}

void FakeInstallerWorker::answer(const RecordedRequest& request, const std::function<void(int, const Json&)>& respond) {
    // After gone_ is set, or for any other host, every path answers 403.
    if (gone_ || request.host != host_) return respond(403, {{"Message", "Forbidden"}});

    if (request.path == "/claim" && request.method == "POST") {
        if (!bearerMatches(request, "handoffHash")) return respond(403, {{"Message", "Forbidden"}});
        // A scripted refusal is answered once, after the bearer check and before the consumed
        // check, then cleared, so the next claim proceeds normally.
        if (claimRefusal_) {
            const auto [status, body] = *claimRefusal_;
            claimRefusal_.reset();
            return respond(status, body);
        }
        if (claimed_) return respond(409, validation("This installation handoff has already been consumed"));
        const auto body = Json::parse(request.body.toStdString(), nullptr, false);
        // The body must have exactly three members: string accessToken, string refreshToken, and
        // cancel equal to false. A missing cancel reads as null and is refused.
        if (!body.is_object() || body.size() != 3 || !body.contains("accessToken") ||
            !body["accessToken"].is_string() || !body.contains("refreshToken") || !body["refreshToken"].is_string() ||
            body.value("cancel", Json()) != false)
            return respond(400, {{"accepted", false}, {"failureType", "InvalidRequest"}});
        // plan_ is set here because bearerMatches refused without it. claimed_ is set only after
        // both digests match, so a failed claim can be retried.
        if (digest(body["accessToken"].get<std::string>()) != plan_->value("accessHash", std::string()))
            return respond(409, validation("The credentials did not match the approved handoff"));
        if (digest(body["refreshToken"].get<std::string>()) != plan_->value("refreshHash", std::string()))
            return respond(409, validation("The refresh credential did not match the access grant"));
        claimed_ = true;
        return respond(200, {{"accepted", true}});
    }

    if (request.path == "/status" && request.method == "GET") {
        if (!bearerMatches(request, "statusHash")) return respond(403, {{"Message", "Forbidden"}});
        // The front reply is popped only while more remain, so the last one repeats. After a
        // claim, four polls answer RECEIVING, DEPLOYING, COMPLETE, COMPLETE, and each COMPLETE
        // calls openPairingWindow, which keeps an already open window.
        if (!claimed_ || replies_.empty()) return respond(200, {{"phase", "WAITING"}});
        auto reply = replies_.front();
        if (replies_.size() > 1) replies_.pop_front();
        // A finished installation opens its pairing window for its first device.
        if (reply.value("phase", Json()) == "COMPLETE") installation_.openPairingWindow();
        return respond(200, reply);
    }

    if (request.path == "/pair" && request.method == "POST") {
        // Pairing uses the status token, not the handoff token.
        if (!bearerMatches(request, "statusHash")) return respond(403, {{"Message", "Forbidden"}});
        const auto body = Json::parse(request.body.toStdString(), nullptr, false);
        if (!body.is_object() || !body.contains("windowId") || !body.contains("proposalId") ||
            !body.contains("fingerprint"))
            return respond(400, {{"message", "Invalid pairing request"}});
        const auto window = installation_.pairingWindowId();
        // The window id must be the installation's currently open window, compared as a JSON
        // string.
        if (!window || body["windowId"] != *window) return respond(409, {{"message", "Pairing window closed"}});
        if (body["fingerprint"] != plan_->value("initialDeviceKeyId", std::string()))
            return respond(409, {{"message", "Device key did not match the installation package"}});
        // Only the proposal of the package's device key is approved.
        bool proposalMatches = false;
        for (const auto& p : installation_.proposals())
            if (p["proposalId"] == body["proposalId"] && p["keyId"] == body["fingerprint"]) proposalMatches = true;
        if (!proposalMatches) return respond(404, {{"message", "Proposal not found"}});
        // With approves_ false the answer is {"paired": false} and the proposal stays waiting.
        if (approves_) installation_.approveProposal(body["proposalId"].get<std::string>());
        return respond(200, {{"paired", approves_}});
    }

    // Any other path or method answers 404 with the same body shape as the 403 refusals.
    respond(404, {{"Message", "Not Found"}});
}

}  // namespace kelvo::fakes
