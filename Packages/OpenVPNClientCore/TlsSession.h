// TLS client over memory buffers: the control channel feeds it the records the server sent and
// carries away what it writes. Checks the server's certificate against the profile's CA, its
// extended key usage (TLS server) and its name.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Packages/OpenVPNClientCore/Buffer.h"
#include "Packages/OpenVPNClientCore/Profile.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace openvpn {

struct TlsSetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct TlsOptions {
    int minVersion = 0;      // TLS record version (0x0303 = 1.2); 0: library default
    int securityLevel = -1;  // OpenSSL security level; -1: library default
};

// The profile's credentials and checks, loaded once; throws TlsSetupError with a short reason.
class TlsContext {
public:
    TlsContext(const Profile& profile, const TlsOptions& options);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    SSL_CTX* native() const { return ctx_; }
    const Profile& profile() const { return profile_; }

private:
    SSL_CTX* ctx_ = nullptr;
    Profile profile_;
};

class TlsSession {
public:
    explicit TlsSession(const TlsContext& context);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    enum class State { Handshaking, Established, Failed };

    // Starts the handshake (the ClientHello becomes pending output).
    void start();
    // Records received from the server.
    void feed(ByteView records);
    // Plaintext to send once established (queued before that).
    void write(ByteView plaintext);
    // Drives the handshake and reads: new plaintext from the server is appended to `plaintext`.
    State advance(Bytes& plaintext);
    // TLS records to send, as produced.
    Bytes takeOutput();

    State state() const { return state_; }
    // Why the session failed, short, for the log; and whether the server's certificate was refused.
    const std::string& error() const { return error_; }
    bool certificateRejected() const { return certRejected_; }
    // e.g. "TLSv1.3 TLS_AES_256_GCM_SHA384"
    std::string description() const;

    // RFC 5705 exporter, no context.
    std::optional<Bytes> exportKeyingMaterial(const std::string& label, std::size_t length) const;

    // Called by the certificate check; public for the OpenSSL callback.
    void noteCertificateProblem(const std::string& what);

private:
    SSL* ssl_ = nullptr;
    State state_ = State::Handshaking;
    std::string error_;
    bool certRejected_ = false;
    Bytes pendingWrite_;
};

}  // namespace openvpn
