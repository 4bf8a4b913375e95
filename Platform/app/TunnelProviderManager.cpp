#include "Platform/app/TunnelProviderManager.h"

#include "Platform/core/Json.h"

namespace kelvo {

using Json = nlohmann::ordered_json;

namespace {
// Built outside the coroutines: GCC 12 cannot keep braced JSON literals in a coroutine frame.
Json withConfigurationId(const std::string& id) {
    Json params = Json::object();
    params["configurationId"] = id;
    return params;
}
Json withConfiguration(Json configuration) {
    Json params = Json::object();
    params["configuration"] = std::move(configuration);
    return params;
}
}  // namespace

TunnelProviderManager::TunnelProviderManager(std::shared_ptr<TunnelServiceConnection> connection)
    : connection_(std::move(connection)) {}

Json TunnelProviderManager::toJson() const {
    Json record = Json::object();
    if (id_) record["id"] = *id_;
    record["localizedDescription"] = localizedDescription;
    record["isEnabled"] = isEnabled;
    record["isOnDemandEnabled"] = isOnDemandEnabled;
    if (protocolConfiguration) {
        const auto& p = *protocolConfiguration;
        Json protocol = {{"providerBundleIdentifier", p.providerBundleIdentifier},
                         {"serverAddress", p.serverAddress},
                         {"disconnectOnSleep", p.disconnectOnSleep},
                         {"includeAllNetworks", p.includeAllNetworks},
                         {"enforceRoutes", p.enforceRoutes},
                         {"excludeLocalNetworks", p.excludeLocalNetworks}};
        if (p.providerConfiguration) protocol["providerConfiguration"] = *p.providerConfiguration;
        record["protocolConfiguration"] = protocol;
    }
    return record;
}

void TunnelProviderManager::assign(const Json& record) {
    json::ObjectReader r(record);
    auto id = r.string("id");
    auto description = r.string("localizedDescription");
    bool enabled = r.boolean("isEnabled");
    bool onDemand = r.boolean("isOnDemandEnabled");
    std::optional<TunnelProviderProtocol> protocol;
    if (auto p = r.optionalObject("protocolConfiguration")) {
        TunnelProviderProtocol read;
        read.providerBundleIdentifier = p->string("providerBundleIdentifier");
        read.serverAddress = p->string("serverAddress");
        read.disconnectOnSleep = p->boolean("disconnectOnSleep");
        read.includeAllNetworks = p->boolean("includeAllNetworks");
        read.enforceRoutes = p->boolean("enforceRoutes");
        read.excludeLocalNetworks = p->boolean("excludeLocalNetworks");
        if (auto c = p->optionalObject("providerConfiguration")) read.providerConfiguration = c->raw();
        protocol = std::move(read);
    }
    id_ = std::move(id);
    localizedDescription = std::move(description);
    isEnabled = enabled;
    isOnDemandEnabled = onDemand;
    protocolConfiguration = std::move(protocol);
}

QCoro::Task<std::vector<std::shared_ptr<TunnelProviderManager>>> TunnelProviderManager::loadAllFromPreferences(
    std::shared_ptr<TunnelServiceConnection> connection, CancellationToken token) {
    auto result = co_await connection->request("loadAll", Json::object(), token);
    if (!result.contains("configurations") || !result["configurations"].is_array())
        throw TunnelServiceError::connection(TunnelServiceError::badReply);
    std::vector<std::shared_ptr<TunnelProviderManager>> managers;
    for (const auto& record : result["configurations"]) {
        auto manager = std::make_shared<TunnelProviderManager>(connection);
        try {
            manager->assign(record);
        } catch (const std::exception&) {
            throw TunnelServiceError::connection(TunnelServiceError::badReply);
        }
        managers.push_back(std::move(manager));
    }
    // Each configuration's status, so that a tunnel left running shows as running.
    for (const auto& manager : managers)
        co_await connection->request("status", withConfigurationId(*manager->id()), token);
    co_return managers;
}

QCoro::Task<> TunnelProviderManager::saveToPreferences(CancellationToken token) {
    auto self = shared_from_this();
    auto result = co_await connection_->request("save", withConfiguration(toJson()), token);
    try {
        if (!result.contains("configuration")) throw std::runtime_error("no configuration");
        assign(result["configuration"]);
    } catch (const std::exception&) {
        throw TunnelServiceError::connection(TunnelServiceError::badReply);
    }
}

QCoro::Task<> TunnelProviderManager::loadFromPreferences(CancellationToken token) {
    auto self = shared_from_this();
    if (!id_) co_return;  // nothing stored yet
    auto all = co_await loadAllFromPreferences(connection_, token);
    for (const auto& stored : all) {
        if (stored->id() == id_) {
            assign(stored->toJson());
            co_return;
        }
    }
    throw TunnelServiceError(TunnelServiceError::serviceDomain, 6, "The VPN configuration no longer exists.");
}

int TunnelProviderManager::connectionStatus() const {
    return id_ ? connection_->status(*id_) : 0;
}

QCoro::Task<> TunnelProviderManager::startVPNTunnel(std::optional<Json> options, CancellationToken token) {
    auto self = shared_from_this();
    if (!id_) throw TunnelServiceError(TunnelServiceError::serviceDomain, 6, "The VPN configuration was never saved.");
    Json params = withConfigurationId(*id_);
    if (options) params["options"] = *options;
    co_await connection_->request("start", params, token);
}

void TunnelProviderManager::stopVPNTunnel() {
    if (!id_) return;
    // Fire and forget: the status events report the stop.
    [](std::shared_ptr<TunnelServiceConnection> connection, std::string id) -> QCoro::Task<> {
        try {
            co_await connection->request("stop", withConfigurationId(id));
        } catch (const std::exception&) {
        }
    }(connection_, *id_);
}

}  // namespace kelvo
