#include "KelvoMac/aws/InstallationLogger.h"

namespace kelvo {

const log::Logger& installationLogger() {
    static const log::Logger logger("org.brindlevpn.BrindleVPN", "Installation");
    return logger;
}

}  // namespace kelvo
