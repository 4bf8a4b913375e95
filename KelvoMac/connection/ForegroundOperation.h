// A token that asks the system to keep the application running at full speed while an operation
// is in progress. Made by plain construction, released by dropping the last reference. Linux
// desktops do not throttle or suspend a running application, so the token has no effect here;
// it keeps the places that hold one visible.
#pragma once

namespace kelvo {

class ForegroundOperation {
public:
    ForegroundOperation() = default;
};

}  // namespace kelvo
