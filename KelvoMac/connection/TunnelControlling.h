// The tunnel controller as the application model holds it: the model reads only the tunnel's
// state through it and reaches every other operation on the TunnelClient it made.
#pragma once

#include "KelvoCore/TunnelState.h"

namespace kelvo {

class TunnelControlling {
public:
    virtual ~TunnelControlling() = default;
    virtual TunnelState state() const = 0;
};

}  // namespace kelvo
