// The AWS session one backend update runs through: its update scope, which the session's call
// gate asks about every request while it is set, and the three operations the updater needs of it.
// The application's session is the AWS access layer's; tests hand in their own.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>
#include <nlohmann/json_fwd.hpp>

#include "KelvoMac/updater/BackendUpdateScope.h"
#include "Platform/app/CancellationToken.h"

namespace kelvo {

class BackendUpdateAWS {
public:
    virtual ~BackendUpdateAWS() = default;

    virtual const std::optional<BackendUpdateScope>& updateScope() const = 0;
    virtual void setUpdateScope(std::optional<BackendUpdateScope> scope) = 0;

    // Opens the session.
    virtual QCoro::Task<> connect(CancellationToken token = {}) = 0;
    // The signed-in identity ("Account", "Arn", "UserId").
    virtual QCoro::Task<std::map<std::string, std::string>> callerIdentity(CancellationToken token = {}) = 0;
    // One AWS request; the gate refuses what neither the scope nor the setup list admits.
    virtual QCoro::Task<nlohmann::ordered_json> call(std::string service, std::string action,
                                                     nlohmann::ordered_json parameters,
                                                     CancellationToken token = {}) = 0;
};

}  // namespace kelvo
