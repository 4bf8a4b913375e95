// The process-wide logger of category "Installation", shared by the setup requests and the
// control requests. Made on first use; never fails.
#pragma once

#include "Platform/core/Log.h"

namespace kelvo {

const log::Logger& installationLogger();

}  // namespace kelvo
