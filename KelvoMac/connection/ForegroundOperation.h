// The default background-execution token. Linux desktops do not throttle or suspend a running
// application, so the token has no effect here: its existence is the token, and it keeps the
// places that hold one visible.
#pragma once

#include "KelvoMac/connection/BackgroundExecution.h"

namespace kelvo {

class ForegroundOperation final : public BackgroundExecution {
public:
    ForegroundOperation() = default;
    bool isActive() const override { return true; }
    void end() override {}
};

}  // namespace kelvo
