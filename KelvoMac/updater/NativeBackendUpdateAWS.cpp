#include "KelvoMac/updater/NativeBackendUpdateAWS.h"

#include <nlohmann/json.hpp>

namespace kelvo {

NativeBackendUpdateAWS::NativeBackendUpdateAWS(NativeGrant grant)
    : session_(std::make_unique<NativeAWS>(std::move(grant))) {}

NativeBackendUpdateAWS::NativeBackendUpdateAWS(NativeGrant grant, const InstallTransport& transport)
    : session_(std::make_unique<NativeAWS>(std::move(grant), transport)) {}

QCoro::Task<> NativeBackendUpdateAWS::connect(CancellationToken token) {
    return session_->connect(std::move(token));
}

QCoro::Task<std::map<std::string, std::string>> NativeBackendUpdateAWS::callerIdentity(CancellationToken token) {
    auto principal = co_await session_->callerIdentity(std::move(token));
    // Every accepted principal's ARN is "arn:aws:<iam|sts>::<account>:…".
    const std::string arn = principal["arn"];
    std::string account;
    std::size_t start = 0;
    for (int field = 0; field < 4 && start != std::string::npos; ++field) {
        start = arn.find(':', start);
        if (start != std::string::npos) ++start;
    }
    if (start != std::string::npos) account = arn.substr(start, arn.find(':', start) - start);
    co_return std::map<std::string, std::string>{{"Account", account}, {"Arn", arn}, {"UserId", principal["id"]}};
}

QCoro::Task<nlohmann::ordered_json> NativeBackendUpdateAWS::call(std::string service, std::string action,
                                                                 nlohmann::ordered_json parameters,
                                                                 CancellationToken token) {
    return session_->call(std::move(service), std::move(action), std::move(parameters), std::move(token));
}

}  // namespace kelvo
