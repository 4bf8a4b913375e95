// The installation in progress that the installer keeps from the moment a setup link is accepted
// until the installation finishes or is started over. This first form holds the link alone; the
// installer adds its steps.
#pragma once

#include "KelvoMac/pairing/InstallInvitation.h"

namespace kelvo {

struct NativeInstallRecord {
    InstallInvitation invitation;

    friend bool operator==(const NativeInstallRecord&, const NativeInstallRecord&) = default;
};

}  // namespace kelvo
