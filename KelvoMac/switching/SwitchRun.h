// What one run of the location switch engine holds for itself, from the start of the switch to
// its end: nothing of it is stored in the model's fields.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "KelvoCore/ServerSession.h"
#include "KelvoCore/SessionCredentials.h"
#include "KelvoMac/api/ControlClient.h"
#include "KelvoMac/connection/AppModel.h"

namespace kelvo {

struct AppModel::SwitchRun {
    SwitchRun(std::string operation_, std::shared_ptr<ControlClient> client_, ServerSession source_,
              std::string targetRegion_)
        : operation(std::move(operation_)),
          client(std::move(client_)),
          source(std::move(source_)),
          sourceSessionId(source.sessionId.value_or(std::string())),
          targetRegion(std::move(targetRegion_)) {}

    std::string operation;                  // the value this run put into switchOperation
    std::shared_ptr<ControlClient> client;  // every request of the run goes to this client
    ServerSession source;                   // the session the switch began in
    std::string sourceSessionId;
    std::string targetRegion;
    std::optional<SessionCredentials> sourceCredentials;  // for a move back; never stored
    std::optional<std::string> switchId;
    std::optional<SessionCredentials> targetCredentials;
    std::optional<ServerSession> targetSession;  // built from the staged switch's target
    std::optional<ServerSession> lastPolled;     // the last snapshot of the wait
    bool moveAttempted = false;                  // the tunnel renew toward the target has begun
};

}  // namespace kelvo
