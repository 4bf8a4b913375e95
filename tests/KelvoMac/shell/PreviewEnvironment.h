// The environment of a preview launch in the window tests: the application's own launch in
// preview mode, on the test's virtual scheduler and diagnostics recorder.
#pragma once

#include <string>
#include <vector>

#include "KelvoMac/connection/AppModel.h"

namespace kelvo {
class ConnectionDiagnostics;
class VirtualSleepScheduler;
}  // namespace kelvo

namespace kelvo::test {

struct PreviewLaunch {
    std::vector<std::string> arguments;  // after "brindlevpn --uitesting"
    bool tunnelOnScheduler = false;      // the preview tunnel's waits run on the same virtual clock
    bool shippedPolicy = false;          // the backend policy the application ships with
};

// "brindlevpn --uitesting" with `launch`'s arguments, on `scheduler` and `diagnostics`.
AppModelEnvironment previewEnvironment(VirtualSleepScheduler& scheduler, ConnectionDiagnostics& diagnostics,
                                       PreviewLaunch launch = {});

}  // namespace kelvo::test
