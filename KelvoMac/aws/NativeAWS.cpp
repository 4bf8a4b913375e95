// The MCP session: JSON-RPC requests, the handshake and discovery of the script tool.
#include "KelvoMac/aws/NativeAWS.h"

#include <QUuid>
#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "KelvoMac/aws/AWSCallGate.h"
#include "KelvoMac/aws/AWSEndpoints.h"
#include "KelvoMac/aws/InstallTransport.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {

constexpr const char* kCouldNotContinue = "AWS setup couldn’t continue.";
constexpr const char* kNeedsUpdate = "AWS setup needs an app update.";
constexpr const char* kUnavailable = "AWS setup is unavailable.";
const std::array<std::string, 3> kAcceptedVersions{"2025-06-18", "2025-03-26", "2024-11-05"};

using Json = NativeAWS::Json;

// JSON is examined outside the coroutines, in plain functions: GCC 12 sees null iterators in
// nlohmann's lookups once they are inlined into a coroutine frame.
[[gnu::noinline]] std::optional<std::string> textMember(const Json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return std::nullopt;
    return object[key].get<std::string>();
}

// The result of a reply that answers the request with this id, or nothing.
[[gnu::noinline]] std::optional<Json> answeringResult(const Json& reply, const std::string& id) {
    if (!reply.is_object() || textMember(reply, "id") != id || reply.contains("error")) return std::nullopt;
    if (!reply.contains("result") || !reply["result"].is_object()) return std::nullopt;
    return reply["result"];
}

[[gnu::noinline]] Json request(const std::string& method, Json params, const std::string& id, bool notification) {
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["method"] = method;
    out["params"] = std::move(params);
    if (!notification) out["id"] = id;
    return out;
}

[[gnu::noinline]] bool isAcceptedVersion(const std::optional<std::string>& version) {
    return version &&
           std::find(kAcceptedVersions.begin(), kAcceptedVersions.end(), *version) != kAcceptedVersions.end();
}

[[gnu::noinline]] bool isScriptTool(const Json& tool) {
    if (!tool.is_object() || textMember(tool, "name") != "aws___run_script") return false;
    if (!tool.contains("inputSchema")) return false;
    const Json& schema = tool["inputSchema"];
    if (!schema.is_object() || !schema.contains("properties")) return false;
    const Json& properties = schema["properties"];
    return properties.is_object() && properties.contains("code");
}

// A "tools" member that is not an array of objects counts as a page without the tool.
[[gnu::noinline]] bool pageHasScriptTool(const Json& result) {
    if (!result.is_object() || !result.contains("tools")) return false;
    const Json& tools = result["tools"];
    if (!tools.is_array()) return false;
    bool found = false;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        if (!tools[i].is_object()) return false;
        found = found || isScriptTool(tools[i]);
    }
    return found;
}

}  // namespace

NativeAWS::NativeAWS(NativeGrant grant) : NativeAWS(std::move(grant), InstallTransport::shared()) {}

NativeAWS::NativeAWS(NativeGrant grant, const InstallTransport& transport)
    : grant_(std::move(grant)), transport_(transport) {}

bool NativeAWS::isInstallationStackName(std::string_view name) {
    return AWSCallGate::isInstallationStackName(name);
}

QCoro::Task<Json> NativeAWS::rpc(std::string method, Json params, bool notification, CancellationToken token) {
    const auto id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    auto message = request(method, std::move(params), id, notification);
    std::vector<HttpHeader> headers{{"MCP-Protocol-Version", protocolVersion_}};
    if (sessionID_) headers.push_back({"Mcp-Session-Id", *sessionID_});

    const auto reply = co_await transport_.sendSetupRequest(AWSEndpoints::mcpRequestURL(), std::move(message),
                                                            grant_.access, std::move(headers), false, token);
    if (auto session = reply.response.header("Mcp-Session-Id")) sessionID_ = std::move(*session);
    if (notification) co_return Json::object();

    auto result = answeringResult(reply.object, id);
    if (!result) throw KelvoError(kCouldNotContinue);
    co_return std::move(*result);
}

QCoro::Task<> NativeAWS::connect(CancellationToken token) {
    // Parameters are built before each co_await: GCC 12 mishandles brace-initialised temporaries
    // inside co_await expressions.
    Json clientInfo = Json::object();
    clientInfo["name"] = "Brindle VPN";
    clientInfo["version"] = "0.6.0";
    Json handshake = Json::object();
    handshake["protocolVersion"] = protocolVersion_;
    handshake["capabilities"] = Json::object();
    handshake["clientInfo"] = std::move(clientInfo);
    const auto initialized = co_await rpc("initialize", std::move(handshake), false, token);
    const auto version = textMember(initialized, "protocolVersion");
    if (!isAcceptedVersion(version)) throw KelvoError(kNeedsUpdate);
    protocolVersion_ = *version;

    co_await rpc("notifications/initialized", Json::object(), true, token);

    auto page = co_await rpc("tools/list", Json::object(), false, token);
    for (int pages = 1;; ++pages) {
        if (pageHasScriptTool(page)) co_return;
        const auto cursor = textMember(page, "nextCursor");
        if (!cursor || pages >= maxToolPages) throw KelvoError(kUnavailable);
        Json next = Json::object();
        next["cursor"] = *cursor;
        page = co_await rpc("tools/list", std::move(next), false, token);
    }
}

}  // namespace kelvo
