// The model's launch fixtures, its control client, stopping the monitor and the activation
// sequence that catches up with the server and the tunnel each time the application becomes
// active.
#include <QPointer>
#include <QUuid>
#include <nlohmann/json.hpp>

#include "KelvoMac/api/DemoControlClient.h"
#include "KelvoMac/connection/AppModel.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {

namespace {
// The placeholder installation of the preview fixtures: two hosts of the regional API gateway.
constexpr const char* previewAPIURL = "https://kf7preview.execute-api.us-west-2.amazonaws.com";
constexpr const char* previewPairingURL = "https://kf7prvpair.execute-api.us-west-2.amazonaws.com";

std::string previewInvitation(double now) {
    json::Json invitation = json::Json::object();
    invitation["type"] = "kelvo-pairing";
    invitation["protocolVersion"] = 1;
    invitation["apiURL"] = previewAPIURL;
    invitation["pairingURL"] = previewPairingURL;
    invitation["installationId"] = std::string(32, 'a');
    invitation["accountId"] = "111111111111";
    invitation["region"] = "us-west-2";
    invitation["windowId"] = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
    invitation["expiresAt"] = now + 1800.0;
    return json::write(invitation);
}
}  // namespace

void AppModel::applyPreviewFixtures() {
    if (hasArgument("--recovery-screen-preview")) recovery_->setActive(true);
    if (hasArgument("--recovery-update-unavailable-preview")) {
        // An owner-mode installation without recovery support: the update screen without an update.
        const nlohmann::ordered_json stack{
            {"StackName", "BrindleVPN"},
            {"StackId", "arn:aws:cloudformation:us-west-2:111111111111:stack/BrindleVPN/preview"},
            {"Outputs",
             {{{"OutputKey", "CoreStackName"}, {"OutputValue", "BrindleVPN"}},
              {{"OutputKey", "DeviceProtocolVersion"}, {"OutputValue", "2"}},
              {{"OutputKey", "ApiUrl"}, {"OutputValue", "https://preview.execute-api.us-west-2.amazonaws.com"}},
              {{"OutputKey", "OwnerFunction"},
               {"OutputValue", "arn:aws:lambda:us-west-2:111111111111:function:BrindleVPN-Owner"}},
              {{"OutputKey", "DeploymentTag"}, {"OutputValue", "preview"}},
              {{"OutputKey", "PairingPage"}, {"OutputValue", "https://pairing.execute-api.us-west-2.amazonaws.com"}}}}};
        std::vector<RecoveryTarget> targets;
        try {
            targets.push_back(RecoveryTarget::fromStack(stack, "111111111111"));
        } catch (const std::exception&) {
        }
        recovery_->setTargets(std::move(targets));
        recovery_->setActive(true);
    }
    if (hasArgument("--recovery-complete-preview")) {
        recovery_->setActive(true);
        recovery_->setComplete(true);
        recovery_->setTitle("Access restored");
    }
    auto demo = [this](double failureFor) {
        return std::make_shared<DemoControlClient>(VPNLocation::demoLocations(), failureFor, clock());
    };
    setClient(demo(0));
    if (hasArgument("--offline-recovery-preview")) setClient(demo(6));
    if (!hasArgument("--unpaired-preview") && !hasArgument("--paired-preview") && !hasArgument("--pairing-preview"))
        return;
    setIsDemo(false);
    setClient(nullptr);
    if (hasArgument("--paired-preview")) {
        setConfiguration(DeploymentConfiguration(*URL::parse(previewAPIURL), "us-west-2"));
        setIsPaired(true);
        setClient(demo(0));
        if (hasArgument("--devices-preview"))
            setDevices({PairedDevice{std::string(64, 'a'), "iPhone", true, 1.0},
                        PairedDevice{std::string(64, 'b'), "MacBook", false, 2.0}});
    } else if (hasArgument("--pairing-preview")) {
        PendingEnrollment enrollment{PairingInvitation::parse(previewInvitation(clock().now()), clock().now()),
                                     QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(),
                                     crypto::P256PrivateKey::generate().raw()};
        setPendingEnrollment(std::move(enrollment));
    }
}

void AppModel::configureControlClient() {
    setStatusError(std::nullopt);
    if (!configuration_) {
        setAuth(nullptr);
        setClient(isDemo_ ? std::make_shared<DemoControlClient>(VPNLocation::demoLocations(), 0, clock()) : nullptr);
        setIsPaired(false);
        return;
    }
    auto auth = std::make_shared<DeviceAuth>(*configuration_, clock(), keychain_);
    setAuth(auth);
    setIsPaired(auth->hasCredentials());
    if (isDemo_) {
        setClient(std::make_shared<DemoControlClient>(VPNLocation::demoLocations(), 0, clock()));
        return;
    }
    AWSControlClient::Environment environment;
    environment.scheduler = scheduler_;
    if (policy_) environment.policy = policy_;
    setClient(AWSControlClient::create(*configuration_, auth, environment));
}

void AppModel::stopMonitoring() {
    if (!isDemo_) diagnostics().record("app_monitoring_stopped");
    if (client_) client_->stopLiveUpdates();
    setMonitorGeneration(newIdentifier());
    if (monitor_) {
        monitor_.cancel();
        setMonitor(TaskHandle<void>());
    }
}

QCoro::Task<> AppModel::handleAppActivation() {
    QPointer<AppModel> self(this);
    connectionActivity_.enterForeground();
    connectionActivity_.setConnecting(wantsConnection_);
    if (!isDemo_) diagnostics().record("app_activate");
    stopMonitoring();
    auto tunnel = tunnel_;
    co_await tunnel->refreshStatus();
    if (!self) co_return;
    co_await refreshPairing();
    if (!self) co_return;
    co_await refreshStatus();
    if (!self) co_return;
    ensureMonitoring();
    co_await adoptServerSwitch();
    if (!self) co_return;
    co_await loadLocations(false);
}

}  // namespace kelvo
