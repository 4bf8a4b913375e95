// The service's open-file limit. A unit starts with a low soft limit (1024) under a much higher
// hard one; every connection takes a descriptor, so the service raises its soft limit to the hard
// one at start, and lets users hold no more than a share of it.
#pragma once

#include <cstddef>

namespace kelvo {

// Raises the soft limit to the hard limit; returns the soft limit in force afterwards.
std::size_t raiseOpenFileLimit();

// The connections all users but root may hold together under that limit: a quarter of it, and no
// more than 256, so that root, the tunnel and the service's own files always find descriptors.
std::size_t nonRootConnectionsFor(std::size_t openFileLimit);

}  // namespace kelvo
