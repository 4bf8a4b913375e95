// The sentence a failed switch shows for the error that ended it.
#pragma once

#include <exception>
#include <string>

namespace kelvo {

// The error's own finished sentence (a KelvoError's message, an access error's or a platform
// error's description). A cancellation that reaches a switch still in charge means the server's
// session no longer wants this device connected: it reads as the switch having ended.
std::string switchFailureText(const std::exception_ptr& failure);

}  // namespace kelvo
