// The bundle of a program without an Info record of its own (tests, tools). The linker takes
// this definition only when no generated Info record provides makeMainBundle.
#include "Platform/core/Bundle.h"

namespace kelvo {
__attribute__((weak)) Bundle makeMainBundle() {
    return Bundle("org.brindlevpn.tests", "0.0.0", "0", {});
}
}  // namespace kelvo
