/*
 * Checks by linear search whether a path uses the given interface type now.
 */
#include "Platform/tunnel/PathMonitor.h"

#include <algorithm>

namespace kelvo::tunnel {

bool NetworkPath::usesInterfaceType(InterfaceType type) const {
    return std::find(usedInterfaceTypes.begin(), usedInterfaceTypes.end(), type) != usedInterfaceTypes.end();
}

}  // namespace kelvo::tunnel
