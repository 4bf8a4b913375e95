/*
 * Builds the application model environment for a preview launch, on the test's scheduler and
 * diagnostics recorder, with an optional tunnel factory and the shipped backend policy.
 */
#include "tests/KelvoMac/shell/PreviewEnvironment.h"

#include <memory>
#include <utility>

#include "KelvoCore/ConnectionDiagnostics.h"
#include "KelvoMac/api/BackendPolicyResource.h"
#include "KelvoMac/connection/TunnelClient.h"
#include "Platform/app/Resources.h"
#include "Platform/app/VirtualSleepScheduler.h"

namespace kelvo::test {

AppModelEnvironment previewEnvironment(VirtualSleepScheduler& scheduler, ConnectionDiagnostics& diagnostics,
                                       PreviewLaunch launch) {
    AppModelEnvironment environment;
    // The two fixed arguments come first, and the launch's own follow, moved out of the by-value
    // launch.
    std::vector<std::string> arguments = {"brindlevpn", "--uitesting"};
    arguments.insert(arguments.end(), std::make_move_iterator(launch.arguments.begin()),
                     std::make_move_iterator(launch.arguments.end()));
    environment.arguments = std::move(arguments);
    environment.scheduler = &scheduler;
    environment.diagnostics = &diagnostics;
    if (launch.tunnelOnScheduler) {
        // Captured by reference, so the scheduler and diagnostics must outlive the returned
        // environment and every tunnel client it makes.
        environment.makeTunnelClient = [&scheduler, &diagnostics](bool preview) {
            TunnelClientEnvironment tunnel;
            tunnel.scheduler = &scheduler;
            tunnel.diagnostics = &diagnostics;
            return std::make_shared<TunnelClient>(preview, tunnel);
        };
    }
    // Loaded by the project's version: a test program carries no release version of its own.
    if (launch.shippedPolicy) {
        environment.policy = []() -> const BackendPolicyOutcome& {
            // A function-local static, so the resource is loaded on the first call only, and every
            // later call returns that same outcome.
            static const BackendPolicyOutcome shipped{
                loadBackendPolicyResource(QtResourceLoader(), KELVO_PROJECT_VERSION), nullptr};
            return shipped;
        };
    }
    return environment;
}

}  // namespace kelvo::test
