// This device's credential for one installation, and the authorization of outgoing control
// requests with it. The credential lives in the keychain under accounts derived from the
// installation's API URL: a P-256 signing key ("-signing"), or on older installations a bearer
// token (the bare account). Nothing is cached: every call reads the keychain afresh.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "KelvoCore/DeploymentConfiguration.h"
#include "Platform/app/CancellationToken.h"
#include "Platform/app/HttpClient.h"
#include "Platform/app/KeychainBackend.h"
#include "Platform/core/Bytes.h"
#include "Platform/core/Clock.h"

namespace kelvo {

class DeviceAuth {
public:
    // Reads nothing at construction. Time stamps of signatures come from `clock`'s wall time. The
    // credential lives in `keychain`, or in the process's keychain when none is given.
    explicit DeviceAuth(DeploymentConfiguration configuration, const Clock& clock = Clock::system(),
                        std::shared_ptr<KeychainBackend> keychain = {});

    const DeploymentConfiguration& configuration() const { return configuration_; }

    // "device-" and the SHA-256 (lowercase hex) of the API URL's text exactly as written.
    std::string credentialAccount() const;

    // Whether a signing key, else a bearer token, is stored. A failed read counts as none; never
    // throws. The plain forms block on the keychain (see KeychainStore.h).
    bool hasCredentials() const;
    QCoro::Task<bool> hasCredentialsAsync(CancellationToken token) const;

    // Deletes the bearer, "-pending" and "-signing" items in that order; a missing item is fine.
    // The first other failure stops and throws "Could not remove credentials from the Keychain.".
    void removeCredentials() const;
    QCoro::Task<> removeCredentialsAsync(CancellationToken token) const;

    // The stored signing key, or nothing. Throws the keychain's read failure.
    QCoro::Task<std::optional<Bytes>> signingKeyAsync(CancellationToken token) const;

    // Stores the 32-byte raw private key, then deletes the bearer token.
    void storeSigningKey(const Bytes& key) const;
    QCoro::Task<> storeSigningKeyAsync(Bytes key, CancellationToken token) const;

    // Adds "Authorization" (and for a signed request "X-Kelvo-Body-SHA256") to a request whose URL,
    // method, body and "Idempotency-Key" are final. Without `signingKey` the stored key is used;
    // without a key or installation id the bearer token; without either it throws KelvoError
    // "Pair your device to connect.". The request must outlive the returned task.
    QCoro::Task<> authorizeRequest(HttpRequest& request, std::optional<Bytes> signingKey,
                                   CancellationToken token) const;

    // The signing step alone: signs the request with the raw key for `installationId`.
    static void signRequest(HttpRequest& request, const Bytes& key, const std::string& installationId,
                            const Clock& clock);

private:
    std::string signingAccount() const { return credentialAccount() + "-signing"; }
    std::string pendingAccount() const { return credentialAccount() + "-pending"; }

    DeploymentConfiguration configuration_;
    const Clock* clock_;
    std::shared_ptr<KeychainBackend> keychain_;
};

}  // namespace kelvo
