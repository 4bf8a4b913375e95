// The process-wide setup log: category "Installation". The setup transport writes its request,
// response and failure lines here, the installer its stage lines and the control client its
// failed responses. Made once on first use, from any thread; never fails.
#pragma once

#include "Platform/core/Log.h"

namespace kelvo {

const log::Logger& installationLogger();

}  // namespace kelvo
