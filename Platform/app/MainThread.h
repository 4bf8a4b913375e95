// Runs work later on the application's main thread, from its event loop.
#pragma once

#include <functional>

namespace kelvo {

// Queues `work` on the event loop of the application's main thread. Without an application
// object (plain unit tests of non-Qt code) the work runs at once.
void postToMainThread(std::function<void()> work);

}  // namespace kelvo
