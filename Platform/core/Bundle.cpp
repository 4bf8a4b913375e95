#include "Platform/core/Bundle.h"

#include <memory>
#include <mutex>

namespace kelvo {
namespace {
std::mutex mainMutex;
std::unique_ptr<Bundle>& mainSlot() {
    static std::unique_ptr<Bundle> slot;
    return slot;
}
}  // namespace

Bundle::Bundle(std::string identifier, std::string version, std::string buildNumber,
               std::map<std::string, std::string> values)
    : identifier_(std::move(identifier)),
      version_(std::move(version)),
      buildNumber_(std::move(buildNumber)),
      values_(std::move(values)) {}

std::optional<std::string> Bundle::string(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

bool Bundle::boolean(const std::string& key) const {
    auto value = string(key);
    return value && (*value == "true" || *value == "YES" || *value == "yes" || *value == "1");
}

const Bundle& Bundle::main() {
    std::lock_guard lock(mainMutex);
    auto& slot = mainSlot();
    if (!slot) slot = std::make_unique<Bundle>(makeMainBundle());
    return *slot;
}

void Bundle::setMain(Bundle bundle) {
    std::lock_guard lock(mainMutex);
    mainSlot() = std::make_unique<Bundle>(std::move(bundle));
}

}  // namespace kelvo
