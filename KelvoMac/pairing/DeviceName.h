// The name this computer shows to the user's other devices when it asks to join an installation.
#pragma once

#include <string>

namespace kelvo {

// The machine's pretty host name (PRETTY_HOSTNAME of /etc/machine-info), else its host name,
// else "Linux".
std::string computerName();

// The pretty host name of machine-info text, unquoted; "" when there is none.
std::string prettyHostName(const std::string& machineInfo);

}  // namespace kelvo
