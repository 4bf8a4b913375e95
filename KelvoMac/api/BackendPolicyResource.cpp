/*
 * Loads the application's backend policy resource once per process and gates new connections on
 * it. loadOutcome copies the overridable ResourceLoader under a mutex, falls back to Qt resources,
 * and captures either the policy or the exception loading threw. cachedBackendPolicy keeps that
 * outcome in a function-local static, so setBackendPolicyResources only matters if it runs before
 * the first call. requireCompatibleBackend then rethrows a stored load error on every check.
 */
#include "KelvoMac/api/BackendPolicyResource.h"

#include <mutex>

#include "Platform/core/Bundle.h"
#include "Platform/core/Errors.h"

namespace kelvo {
namespace {

std::mutex resourcesMutex;
std::shared_ptr<const ResourceLoader>& resourcesSlot() {
    static std::shared_ptr<const ResourceLoader> slot;
    return slot;
}

BackendPolicyOutcome loadOutcome() {
    std::shared_ptr<const ResourceLoader> resources;
    {
        std::lock_guard lock(resourcesMutex);
        // Copying the shared_ptr under the lock lets loading run unlocked while a concurrent
        // setter replaces the slot.
        resources = resourcesSlot();
    }
    if (!resources) resources = std::make_shared<QtResourceLoader>();
    try {
        return {loadBackendPolicyResource(*resources, Bundle::main().version()), nullptr};
    } catch (...) {
        // The exception is kept rather than thrown, so the static is initialised exactly once even
        // on failure, and every later check rethrows the same error.
        return {std::nullopt, std::current_exception()};
    }
}

}  // namespace

AppBackendPolicy loadBackendPolicyResource(const ResourceLoader& resources, const std::string& shortVersion) {
    const auto bytes = resources.load("BackendPolicy.json");
    if (!bytes) throw KelvoError("This app is missing its backend policy.");
    auto policy = AppBackendPolicy::decode(toString(*bytes));
    policy.validate();
    // An empty version never matches, even when the policy's appVersion is empty as well.
    if (shortVersion.empty() || policy.appVersion != shortVersion)
        throw KelvoError("The backend policy does not match this app release.");
    return policy;
}

const BackendPolicyOutcome& cachedBackendPolicy() {
    static const BackendPolicyOutcome outcome = loadOutcome();  // a once-only initialiser
    return outcome;
}

void setBackendPolicyResources(std::shared_ptr<const ResourceLoader> resources) {
    std::lock_guard lock(resourcesMutex);
    resourcesSlot() = std::move(resources);
}

void requireCompatibleBackend(const BackendPolicyOutcome& outcome, const std::optional<BackendManifest>& backend) {
    if (outcome.error) std::rethrow_exception(outcome.error);
    if (const auto block = outcome.policy->connectionBlock(backend)) throw KelvoError(*block);
}

}  // namespace kelvo
