// The application's backend policy, loaded once per process from its resource
// "BackendPolicy.json", and the connection gate built on it.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "KelvoCore/AppBackendPolicy.h"
#include "KelvoCore/BackendManifest.h"
#include "Platform/app/Resources.h"

namespace kelvo {

// The kept outcome of loading: the policy, or the error that loading threw.
struct BackendPolicyOutcome {
    std::optional<AppBackendPolicy> policy;
    std::exception_ptr error;
};

// Reads, decodes and validates the resource and checks that it was written for `shortVersion`.
// Throws KelvoError "This app is missing its backend policy." or "The backend policy does not
// match this app release.", the JSON reader's error, or the policy's own validation message.
AppBackendPolicy loadBackendPolicyResource(const ResourceLoader& resources, const std::string& shortVersion);

// The process-wide outcome, computed on first use from the application's resources and the
// main bundle's version, then kept for the life of the process.
const BackendPolicyOutcome& cachedBackendPolicy();
// Where cachedBackendPolicy() reads the resource from (default: the application's Qt
// resources). Only effective before the first use.
void setBackendPolicyResources(std::shared_ptr<const ResourceLoader> resources);

// Throws the loading error, or KelvoError with the policy's sentence when it blocks new
// connections to this backend; returns otherwise.
void requireCompatibleBackend(const BackendPolicyOutcome& outcome, const std::optional<BackendManifest>& backend);
inline void requireCompatibleBackend(const std::optional<BackendManifest>& backend) {
    requireCompatibleBackend(cachedBackendPolicy(), backend);
}

}  // namespace kelvo
