// The exact AWS resources one backend update may touch. While an update runs, NativeAWS holds its
// scope and the call gate first asks allows() about every request. The updater adds the scope's
// resources and the request bodies it builds for them; until it does, a scope admits nothing and
// every request must pass the fixed setup list.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kelvo {

struct BackendUpdateScope {
    // True only for the requests of this scope's own update. Never throws.
    bool allows(const std::string& service, const std::string& action, const nlohmann::ordered_json& body) const;
};

}  // namespace kelvo
