// A background-execution token: holding it keeps the application working while an operation is
// in progress; dropping the last reference ends it.
#pragma once

namespace kelvo {

class BackgroundExecution {
public:
    virtual ~BackgroundExecution() = default;
    // Whether the token still keeps the application working.
    virtual bool isActive() const = 0;
    // Ends the token before its holder drops it.
    virtual void end() = 0;
};

}  // namespace kelvo
