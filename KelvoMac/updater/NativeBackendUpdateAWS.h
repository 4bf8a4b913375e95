// The update's AWS session over the application's NativeAWS: a new session holding the run's
// grant, no update scope and no recovery fields.
#pragma once

#include <memory>

#include "KelvoMac/aws/NativeAWS.h"
#include "KelvoMac/updater/BackendUpdateAWS.h"

namespace kelvo {

class NativeBackendUpdateAWS final : public BackendUpdateAWS {
public:
    explicit NativeBackendUpdateAWS(NativeGrant grant);
    NativeBackendUpdateAWS(NativeGrant grant, const InstallTransport& transport);

    const std::optional<BackendUpdateScope>& updateScope() const override { return session_->updateScope; }
    void setUpdateScope(std::optional<BackendUpdateScope> scope) override { session_->updateScope = std::move(scope); }

    QCoro::Task<> connect(CancellationToken token = {}) override;
    // The session's checked identity, with the account read from the principal's ARN.
    QCoro::Task<std::map<std::string, std::string>> callerIdentity(CancellationToken token = {}) override;
    QCoro::Task<nlohmann::ordered_json> call(std::string service, std::string action, nlohmann::ordered_json parameters,
                                             CancellationToken token = {}) override;

    NativeAWS& session() { return *session_; }

private:
    std::unique_ptr<NativeAWS> session_;
};

}  // namespace kelvo
