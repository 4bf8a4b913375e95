#include "tests/fakes/FakeSetupService.h"

#include <regex>

#include "Platform/core/Clock.h"
#include "Platform/core/Crypto.h"
#include "tests/fakes/ConnectProxy.h"
#include "tests/fakes/HttpsServer.h"

namespace kelvo::fakes {

namespace {

using Json = FakeSetupService::Json;

bool isToken(const Json& value) {
    static const std::regex pattern("^[A-Za-z0-9_-]{43}$");
    return value.is_string() && std::regex_match(value.get<std::string>(), pattern);
}

bool isDigest(const Json& value) {
    static const std::regex pattern("^[0-9a-f]{64}$");
    return value.is_string() && std::regex_match(value.get<std::string>(), pattern);
}

bool isStringObject(const Json& value) {
    if (!value.is_object()) return false;
    for (const auto& [key, member] : value.items())
        if (!member.is_string()) return false;
    return true;
}

QByteArray error(const char* code) {
    return QByteArray::fromStdString(Json{{"error", code}}.dump());
}

}  // namespace

FakeSetupService::FakeSetupService(const QSslConfiguration& tls, const Clock& clock, QString host)
    : server_(std::make_unique<HttpsServer>(tls, clock)), clock_(clock), host_(std::move(host)) {
    server_->setHandler([this](std::shared_ptr<HttpExchange> exchange) {
        const RecordedRequest& request = exchange->request();
        requests_.append(request);
        answer(request, [exchange](int status, QByteArray body) {
            exchange->respond(status, {{"Content-Type", "application/json"}}, body);
        });
    });
}

FakeSetupService::~FakeSetupService() = default;

bool FakeSetupService::listen() {
    return server_->listen();
}

void FakeSetupService::routeThrough(ConnectProxy& proxy) const {
    proxy.route(host_, server_->port());
}

std::string FakeSetupService::addCode(CodeState state, std::optional<Json> awsSignup) {
    const auto code = crypto::base64url(crypto::randomBytes(32));
    codes_[code] = Code{state, std::move(awsSignup), std::nullopt};
    return code;
}

void FakeSetupService::setCodeState(const std::string& code, CodeState state) {
    codes_[code].state = state;
}

std::optional<std::string> FakeSetupService::redeemedBy(const std::string& code) const {
    const auto it = codes_.find(code);
    return it == codes_.end() ? std::nullopt : it->second.deviceSecret;
}

void FakeSetupService::failNext(const QByteArray& path, int status, QByteArray body, int times) {
    for (int i = 0; i < times; ++i) failures_[path].push_back({status, body});
}

QList<RecordedRequest> FakeSetupService::requests(const QByteArray& path) const {
    QList<RecordedRequest> out;
    for (const auto& r : requests_)
        if (r.path == path) out.append(r);
    return out;
}

Json FakeSetupService::defaultTemplate() {
    return Json::parse(R"({
      "AWSTemplateFormatVersion": "2010-09-09",
      "Description": "Brindle VPN installer",
      "Parameters": {"RootTemplateURL": {"Type": "String"}},
      "Resources": {
        "WorkerRole": {"Type": "AWS::IAM::Role", "Properties": {"RoleName": "BrindleVPNInstallerWorker"}},
        "Worker": {"Type": "AWS::Lambda::Function", "Properties": {"Role": {"Fn::GetAtt": ["WorkerRole", "Arn"]}}}
      },
      "Outputs": {"SetupURL": {"Value": {"Fn::GetAtt": ["WorkerUrl", "FunctionUrl"]}}}
    })");
}

void FakeSetupService::answer(const RecordedRequest& request, const std::function<void(int, QByteArray)>& respond) {
    if (request.host != host_) return respond(404, error("not_found"));
    if (auto failures = failures_.find(request.path); failures != failures_.end() && !failures->second.empty()) {
        const auto [status, body] = failures->second.front();
        failures->second.erase(failures->second.begin());
        return respond(status, body);
    }
    const bool redeem = request.path == "/api/native-redeem";
    const bool plan = request.path == "/api/native-plan";
    if (!redeem && !plan) return respond(404, error("not_found"));
    if (request.method != "POST" || !request.header("Content-Type").value_or("").startsWith("application/json") ||
        request.hasHeader("Authorization"))
        return respond(400, error("invalid_request"));
    const auto body = Json::parse(request.body.toStdString(), nullptr, false);
    const std::size_t keys = redeem ? 2 : 3;
    if (!body.is_object() || body.size() != keys || !isToken(body.value("code", Json())) ||
        !isToken(body.value("deviceSecret", Json())) || (plan && !body.contains("options")))
        return respond(400, error("invalid_request"));

    const auto code = codes_.find(body["code"].get<std::string>());
    if (code == codes_.end()) return respond(404, error("unknown_code"));
    const auto secret = body["deviceSecret"].get<std::string>();
    if (redeem) {
        if (code->second.state == CodeState::expired) return respond(410, error("expired"));
        if (code->second.state == CodeState::linked ||
            (code->second.deviceSecret && *code->second.deviceSecret != secret))
            return respond(409, error("already_linked"));
        code->second.deviceSecret = secret;
        Json reply = {{"status", "redeemed"}};
        if (code->second.awsSignup) reply["awsSignup"] = *code->second.awsSignup;
        return respond(200, QByteArray::fromStdString(reply.dump()));
    }

    if (code->second.deviceSecret != secret) return respond(403, error("not_redeemed"));
    if (const auto refusal = planRefusal(body["options"])) return respond(400, error(refusal->c_str()));
    if (onPlan) onPlan(body["options"]);
    const Json reply = {{"version", "1.2.0"},
                        {"template", template_},
                        {"rootURL", rootURL_},
                        {"expiresAt", clock_.now() + planLifetime_}};
    respond(200, QByteArray::fromStdString(reply.dump()));
}

std::optional<std::string> FakeSetupService::planRefusal(const Json& options) const {
    if (!options.is_object()) return "invalid_options";
    for (const char* key : {"id", "account", "clientId", "audience"})
        if (!options.contains(key) || !options[key].is_string()) return std::string("invalid_") + key;
    for (const char* key : {"handoffHash", "statusHash", "accessHash", "refreshHash", "initialDeviceKeyId"})
        if (!isDigest(options.value(key, Json()))) return std::string("invalid_") + key;
    if (!std::regex_match(options["id"].get<std::string>(), std::regex("^[0-9a-f]{12}$"))) return "invalid_id";
    if (!isStringObject(options.value("identity", Json())) || !isStringObject(options.value("principal", Json())))
        return "invalid_identity";
    if (options["identity"].value("Account", "") != options["account"]) return "account_mismatch";
    if (!audience_.empty() && options["audience"] != audience_) return "invalid_audience";
    const auto deadline = options.value("deadline", Json());
    if (!deadline.is_number_integer()) return "invalid_deadline";
    const auto seconds = deadline.get<double>();
    if (seconds < clock_.now() || seconds > clock_.now() + 900) return "invalid_deadline";
    return std::nullopt;
}

}  // namespace kelvo::fakes
