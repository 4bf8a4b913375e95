// Checks the authorization of control requests as the deployed backend does: the signed form
// "Kelvo <key id>.<time stamp>.<nonce>.<signature>" with its body-hash header, or a bearer token
// of an older installation. A signed request passes only when its key id belongs to a paired
// device, its body hash matches the body, its time stamp lies within the window of the fake's
// clock, its signature verifies over the message rebuilt from what was received, and its nonce
// has not been used before.
#pragma once

#include <QString>
#include <map>
#include <set>
#include <string>

#include "Platform/core/Bytes.h"
#include "tests/fakes/RecordedRequest.h"

namespace kelvo {
class Clock;
}

namespace kelvo::fakes {

class RequestVerifier {
public:
    // The refusal texts, so tests can tell the reasons apart.
    static const QString kMissing;
    static const QString kMalformed;
    static const QString kUnknownKey;
    static const QString kRevoked;  // the control API's revocation text
    static const QString kBodyHash;
    static const QString kStale;
    static const QString kSignature;
    static const QString kNonceReused;
    static const QString kBearer;

    struct Outcome {
        bool accepted = false;
        int status = 401;
        QString message;  // the refusal text, empty when accepted
        QString subject;  // the key id, or "bearer:" and the token
    };

    RequestVerifier(const Clock& clock, std::string installationId);

    // Seconds a time stamp may lie before or after the clock's now.
    void setTimestampWindow(double seconds) { window_ = seconds; }
    double timestampWindow() const { return window_; }

    // Adds a device by its uncompressed X9.63 public key; returns its key id.
    std::string addDevice(const Bytes& publicKeyX963);
    bool hasDevice(const std::string& keyId) const { return devices_.count(keyId) != 0; }
    // Removes a device; its later requests get the revocation text.
    void revokeDevice(const std::string& keyId);
    void addBearerToken(const std::string& token) { bearerTokens_.insert(token); }
    void setBearerAllowed(bool allowed) { bearerAllowed_ = allowed; }

    Outcome verify(const RecordedRequest& request);

private:
    Outcome refuse(const QString& message) const;

    const Clock& clock_;
    std::string installationId_;
    double window_ = 300;
    std::map<std::string, Bytes> devices_;  // key id -> X9.63 public key
    std::set<std::string> revoked_;
    std::set<std::string> bearerTokens_;
    bool bearerAllowed_ = true;
    std::map<std::string, double> nonces_;  // key id + "." + nonce -> time stamp
};

}  // namespace kelvo::fakes
