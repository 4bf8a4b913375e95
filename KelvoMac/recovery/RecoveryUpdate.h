// The update of an installation too old for access recovery to the one release the application
// carries for it ("RecoveryRelease.json"). Its state lives in the recovery record, so a failed or
// interrupted update is continued, not restarted: make() checks the stack and builds the update's
// scope; advance() carries it through "prepare", "create", "execute" and "verify" to a verified
// end, saving every phase change through its save hook before it goes on.
//
// It uses the backend updater's building blocks (the scope's exact request bodies and allow-list,
// the verified delivery, the change-set review), but goes from the change set's creation to its
// execution without stopping for review, refuses a release that rebuilds the server, takes no
// bootstrap lock and ends by rebuilding the recovery target from the updated stack.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>
#include <nlohmann/json_fwd.hpp>

#include "KelvoCore/BackendUpdateTarget.h"
#include "KelvoMac/recovery/RecoveryTarget.h"
#include "KelvoMac/updater/BackendUpdateDelivery.h"
#include "KelvoMac/updater/BackendUpdateScope.h"
#include "Platform/app/CancellationToken.h"

namespace kelvo {

class SleepScheduler;

// The AWS session a recovery update acts through: the update scope in force (the session's gate
// admits the scope's own requests while it is set), the signed-in account's identity check and
// one AWS request. The application's is a NativeAWS (RecoveryNativeAWS); tests may hand in others.
class RecoveryUpdateAWS {
public:
    virtual ~RecoveryUpdateAWS() = default;
    virtual const std::optional<BackendUpdateScope>& updateScope() const = 0;
    virtual void setUpdateScope(std::optional<BackendUpdateScope> scope) = 0;
    // The caller map; the update reads only "Account".
    virtual QCoro::Task<std::map<std::string, std::string>> callerIdentity(CancellationToken token) = 0;
    virtual QCoro::Task<nlohmann::ordered_json> call(std::string service, std::string action,
                                                     nlohmann::ordered_json parameters, CancellationToken token) = 0;
};

// What an update waits on and downloads with.
struct RecoveryUpdateEnvironment {
    SleepScheduler* scheduler = nullptr;  // null: the system scheduler; its clock gives the time
    // The verified package of a release; null: BackendUpdateDelivery::fetch.
    std::function<QCoro::Task<BackendUpdateDelivery>(BackendUpdateTarget, CancellationToken)> fetchDelivery;
};

struct RecoveryUpdate {
    BackendUpdateScope scope;
    std::string phase;     // "prepare", "create", "execute"; anything else counts as "verify"
    double expiresAt = 0;  // the downloaded package's expiry; 0 until fetched

    using SaveHook = std::function<QCoro::Task<>(RecoveryUpdate)>;
    using ProgressHook = std::function<void(const std::string&)>;

    // Checks the release, the account and the installation's stack, and builds a new update in
    // "prepare" whose scope is left set on the session. Changes nothing in AWS.
    static QCoro::Task<RecoveryUpdate> make(RecoveryUpdateAWS& aws, RecoveryTarget target, BackendUpdateTarget release,
                                            CancellationToken token = {});

    // Runs the phases from the stored one to the verified end; returns the target rebuilt from the
    // updated stack. Every change of this update is passed to `save` before the next step.
    QCoro::Task<RecoveryTarget> advance(RecoveryUpdateAWS& aws, RecoveryTarget target, SaveHook save,
                                        ProgressHook progress, RecoveryUpdateEnvironment environment,
                                        CancellationToken token = {});

    // The uploaded template's address: the bucket's virtual-hosted S3 host in us-west-2.
    static std::string templateURLOf(const BackendUpdateScope& scope);

    // {"scope", "phase", "expiresAt"}, all required when decoding.
    nlohmann::ordered_json toJson() const;
    static RecoveryUpdate fromJson(const nlohmann::ordered_json& value, const std::string& path = {});

    friend bool operator==(const RecoveryUpdate&, const RecoveryUpdate&) = default;
};

}  // namespace kelvo
