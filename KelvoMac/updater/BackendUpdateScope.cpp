#include "KelvoMac/updater/BackendUpdateScope.h"

namespace kelvo {

bool BackendUpdateScope::allows(const std::string&, const std::string&, const nlohmann::ordered_json&) const {
    return false;
}

}  // namespace kelvo
