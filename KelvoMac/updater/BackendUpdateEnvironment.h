// Every effect of the backend updater, injected: the backend's own update resource, AWS sign-in
// and the AWS session, the update delivery, the backend policy, the server's status and removal,
// the sign-in's revocation, the stored update record and the waits. The application uses the live
// set; tests build the updater with their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "KelvoCore/AppBackendPolicy.h"
#include "KelvoCore/BackendUpdateTarget.h"
#include "KelvoCore/DeploymentConfiguration.h"
#include "KelvoCore/ServerSession.h"
#include "KelvoMac/api/ServerUpdateStatus.h"
#include "KelvoMac/aws/NativeGrant.h"
#include "KelvoMac/updater/BackendUpdateAWS.h"
#include "KelvoMac/updater/BackendUpdateDelivery.h"
#include "Platform/app/CancellationToken.h"
#include "Platform/core/Bytes.h"

namespace kelvo {

class SleepScheduler;

struct BackendUpdateEnvironment {
    // The keychain item that holds the update record.
    static constexpr const char* recordAccount = "backend-update-v1";

    // The backend's update resource: "POST" starts an update it applies itself, "GET" reads it,
    // "DELETE" cancels it.
    std::function<QCoro::Task<ServerUpdateStatus>(DeploymentConfiguration, std::string method,
                                                  std::optional<BackendUpdateTarget>, CancellationToken)>
        remote;
    std::function<QCoro::Task<NativeGrant>(CancellationToken)> signIn;
    std::function<std::shared_ptr<BackendUpdateAWS>(NativeGrant)> aws;
    std::function<QCoro::Task<BackendUpdateDelivery>(BackendUpdateTarget, CancellationToken)> delivery;
    std::function<std::optional<AppBackendPolicy>()> policy;
    std::function<QCoro::Task<ServerSession>(DeploymentConfiguration, CancellationToken)> status;
    std::function<QCoro::Task<ServerSession>(DeploymentConfiguration, std::string sessionId, CancellationToken)>
        deleteServer;
    std::function<QCoro::Task<>(NativeGrant, DeploymentConfiguration, CancellationToken)> revoke;
    std::function<std::optional<Bytes>()> read;
    std::function<void(Bytes)> write;
    std::function<void()> remove;
    // Seconds on the continuous clock; a cancelled token ends it at once with CancellationError.
    std::function<QCoro::Task<>(double seconds, CancellationToken)> wait;

    // The application's set. Waits run on `scheduler` (the system's by default).
    static BackendUpdateEnvironment live();
    static BackendUpdateEnvironment live(SleepScheduler& scheduler);
};

}  // namespace kelvo
