// One AWS request: the gate, the generated script through the MCP script tool, the result check.
#include <nlohmann/json.hpp>

#include "KelvoMac/aws/AWSCallGate.h"
#include "KelvoMac/aws/AWSCallScript.h"
#include "KelvoMac/aws/NativeAWS.h"

namespace kelvo {

QCoro::Task<NativeAWS::Json> NativeAWS::call(std::string service, std::string action, Json parameters,
                                             CancellationToken token) {
    // The gate reads the scope and the recovery fields as they stand now, before anything is sent.
    AWSCallGate::check(service, action, parameters, updateScope ? &*updateScope : nullptr,
                       recoveryTarget ? &*recoveryTarget : nullptr, recoveryRequest);
    const auto script = AWSCallScript::make(service, action, parameters);
    const auto result = co_await rpc("tools/call", AWSCallScript::toolCall(script), false, std::move(token));
    co_return AWSCallScript::response(result, service, action);
}

}  // namespace kelvo
