// The application's AWS session as the recovery update sees it: a NativeAWS whose identity check
// yields the caller's account.
#pragma once

#include <map>
#include <string>

#include "KelvoMac/aws/NativeAWS.h"
#include "KelvoMac/recovery/RecoveryUpdate.h"

namespace kelvo {

// The 12-digit account of NativeAWS's identity: its "Account" when present, else the account in
// its IAM ARN. Throws "Couldn’t check your AWS account." when there is none.
std::string recoveryAccountOf(const std::map<std::string, std::string>& identity);

class RecoveryNativeAWS final : public RecoveryUpdateAWS {
public:
    explicit RecoveryNativeAWS(NativeAWS& aws) : aws_(aws) {}

    const std::optional<BackendUpdateScope>& updateScope() const override { return aws_.updateScope; }
    void setUpdateScope(std::optional<BackendUpdateScope> scope) override { aws_.updateScope = std::move(scope); }
    // {"Account": the signed-in account}.
    QCoro::Task<std::map<std::string, std::string>> callerIdentity(CancellationToken token) override;
    QCoro::Task<nlohmann::ordered_json> call(std::string service, std::string action, nlohmann::ordered_json parameters,
                                             CancellationToken token) override;

private:
    NativeAWS& aws_;
};

}  // namespace kelvo
