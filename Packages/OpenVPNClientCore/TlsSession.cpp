/*
 * Runs OpenSSL as a TLS client over memory BIOs instead of a socket. The caller hands received
 * records to feed, calls advance to push the handshake on, send queued plaintext and collect
 * decrypted data, and takes the records to send with takeOutput. TlsContext builds one SSL_CTX
 * from the profile's CA, certificate chain and key, and each TlsSession makes an SSL from it. Both
 * store themselves in ex_data slots, so verifyCallback can record refusals on the session and read
 * the profile's checks from the context.
 */
#include "Packages/OpenVPNClientCore/TlsSession.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace openvpn {
namespace {

// Each slot index is allocated once, on first use; C++ makes that first initialization happen once
// even across threads.
int sessionIndex() {
    static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}
int contextIndex() {
    static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Drains the whole error queue, so no stale entry is left behind to be misreported by a later
// call.
std::string lastOpenSslError() {
    unsigned long code = ERR_get_error();
    unsigned long next;
    while ((next = ERR_get_error()) != 0) code = next;  // the last one is the most specific
    if (code == 0) return "unknown error";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

BioPtr memoryBio(const std::string& text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string commonName(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    // Only the first common name entry of the subject is considered.
    int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) return {};
    std::string cn(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
    if (cn.find('\0') != std::string::npos) return {};  // an embedded NUL never names anything
    return cn;
}

// Runs for every certificate of the chain; the profile's own checks apply to the server's
// (depth 0) certificate once the chain itself verified.
int verifyCallback(int preverified, X509_STORE_CTX* store) {
    // The session and context come from the ex_data slots set in the constructors, so the
    // TlsContext must outlive the handshakes of its sessions.
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* session = static_cast<TlsSession*>(SSL_get_ex_data(ssl, sessionIndex()));
    auto* ctx = static_cast<const TlsContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextIndex()));
    int depth = X509_STORE_CTX_get_error_depth(store);
    // A chain error at any depth is recorded with that depth and OpenSSL's reason, and
    // verification ends there.
    if (!preverified) {
        int err = X509_STORE_CTX_get_error(store);
        session->noteCertificateProblem("depth " + std::to_string(depth) + ": " + X509_verify_cert_error_string(err));
        return 0;
    }
    // Certificates above the server's that passed OpenSSL's own checks need nothing more.
    if (depth != 0) return 1;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    const Profile& profile = ctx->profile();
    if (profile.remoteCertTlsServer) {
        // A TLS server certificate: the serverAuth purpose, and if key usage is restricted, one
        // that allows a TLS server's key exchange or signature.
        std::uint32_t xku = X509_get_extended_key_usage(cert);
        // A certificate with no extended key usage extension at all is refused, just like one
        // whose extension lacks serverAuth.
        if (!(X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) || !(xku & XKU_SSL_SERVER)) {
            session->noteCertificateProblem("server certificate lacks TLS server extended key usage");
            return 0;
        }
        if (X509_get_extension_flags(cert) & EXFLAG_KUSAGE) {
            std::uint32_t ku = X509_get_key_usage(cert);
            // Any one of the three bits is enough.
            if (!(ku & (KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT))) {
                session->noteCertificateProblem("server certificate key usage does not allow TLS");
                return 0;
            }
        }
    }
    if (profile.verifyX509Type != Profile::X509NameType::None) {
        auto cn = commonName(cert);
        // Name demands equality; any other type other than None takes a prefix. With the expected
        // name "gw", "gw-2" passes the prefix test but fails the Name test.
        bool ok = profile.verifyX509Type == Profile::X509NameType::Name ? cn == profile.verifyX509Name
                                                                        : cn.starts_with(profile.verifyX509Name);
        // An empty or missing common name is refused even when an empty expected name would pass
        // the prefix test.
        if (cn.empty() || !ok) {
            session->noteCertificateProblem("server certificate name '" + cn.substr(0, 64) +
                                            "' is not the expected one");
            return 0;
        }
    }
    return 1;
}

}  // namespace

TlsContext::TlsContext(const Profile& profile, const TlsOptions& options) : profile_(profile) {
    // Starting from an empty error queue makes lastOpenSslError report only failures of this
    // construction.
    ERR_clear_error();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) throw TlsSetupError("TLS context: " + lastOpenSslError());
    SSL_CTX_set_ex_data(ctx_, contextIndex(), this);
    // A negative level keeps OpenSSL's default; minVersion 0 means TLS 1.2.
    if (options.securityLevel >= 0) SSL_CTX_set_security_level(ctx_, options.securityLevel);
    int minVersion = options.minVersion ? options.minVersion : TLS1_2_VERSION;
    if (SSL_CTX_set_min_proto_version(ctx_, minVersion) != 1) {
        // A throwing constructor runs no destructor, so each failure path frees ctx_ itself.
        SSL_CTX_free(ctx_);
        throw TlsSetupError("TLS minimum version not available");
    }
    // No session resumption: every handshake authenticates both sides in full.
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);

    // The reason is read before freeing, while the error queue still holds it.
    auto fail = [this](const std::string& what) {
        std::string reason = what + ": " + lastOpenSslError();
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
        throw TlsSetupError(reason);
    };

    X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
    auto caBio = memoryBio(profile.ca);
    int caCount = 0;
    while (X509* ca = PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr)) {
        // The store keeps its own reference, so each parsed copy is freed. The add's result is
        // ignored, so a certificate the store refuses still counts.
        X509_STORE_add_cert(store, ca);
        X509_free(ca);
        ++caCount;
    }
    ERR_clear_error();  // the loop ends on "no start line"
    if (caCount == 0) fail("ca: no certificate");

    auto certBio = memoryBio(profile.cert);
    X509* cert = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr);
    if (!cert) fail("cert: unreadable certificate");
    bool certOk = SSL_CTX_use_certificate(ctx_, cert) == 1;
    X509_free(cert);
    if (!certOk) fail("cert: refused");
    // Any further certificates of the block form the chain sent to the server.
    while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
        // On success the chain takes ownership of extra; only a refused one is freed here.
        if (SSL_CTX_add0_chain_cert(ctx_, extra) != 1) X509_free(extra);
    }
    ERR_clear_error();

    auto keyBio = memoryBio(profile.key);
    // An empty password callback result: an encrypted key fails here instead of prompting.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(
        keyBio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
    if (!key) fail("key: unreadable private key");
    bool keyOk = SSL_CTX_use_PrivateKey(ctx_, key) == 1;
    EVP_PKEY_free(key);
    if (!keyOk) fail("key: refused");
    if (SSL_CTX_check_private_key(ctx_) != 1) fail("key: does not match the certificate");

    // Peer verification is required: the handshake fails whenever verifyCallback returns 0, and
    // the reason it recorded is kept.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, verifyCallback);
}

TlsContext::~TlsContext() {
    if (ctx_) SSL_CTX_free(ctx_);
}

TlsSession::TlsSession(const TlsContext& context) {
    ssl_ = SSL_new(context.native());
    if (!ssl_) throw TlsSetupError("TLS session: " + lastOpenSslError());
    SSL_set_ex_data(ssl_, sessionIndex(), this);
    // The SSL owns both memory BIOs. Fed records go to the read BIO, outgoing records collect in
    // the write BIO, and SSL_free releases both.
    SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    // Client side: the first advance produces the opening handshake flight.
    SSL_set_connect_state(ssl_);
}

TlsSession::~TlsSession() {
    if (ssl_) SSL_free(ssl_);
}

void TlsSession::noteCertificateProblem(const std::string& what) {
    certRejected_ = true;
    // Only the first problem is kept. advance reports it instead of OpenSSL's generic handshake
    // failure.
    if (error_.empty()) error_ = what;
}

// Drives the handshake once to produce the first flight; no plaintext can exist yet, so it is
// discarded.
void TlsSession::start() {
    Bytes ignored;
    advance(ignored);
}

void TlsSession::feed(ByteView records) {
    if (records.empty()) return;
    BIO_write(SSL_get_rbio(ssl_), records.data(), static_cast<int>(records.size()));
}

void TlsSession::write(ByteView plaintext) {
    // Plaintext waits here until the handshake is established; advance sends it.
    pendingWrite_.insert(pendingWrite_.end(), plaintext.begin(), plaintext.end());
}

TlsSession::State TlsSession::advance(Bytes& plaintext) {
    // Failure is final: every later call returns Failed at once.
    if (state_ == State::Failed) return state_;
    ERR_clear_error();
    if (state_ == State::Handshaking) {
        int rc = SSL_do_handshake(ssl_);
        if (rc != 1) {
            int err = SSL_get_error(ssl_, rc);
            // Want-read means more server records are needed: the state stays Handshaking, and any
            // records made so far wait in the write BIO.
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return state_;
            state_ = State::Failed;
            if (error_.empty()) error_ = lastOpenSslError();
            return state_;
        }
        state_ = State::Established;
    }
    // Reached only once established, so queued plaintext never goes out before the handshake
    // completes.
    if (!pendingWrite_.empty()) {
        int rc = SSL_write(ssl_, pendingWrite_.data(), static_cast<int>(pendingWrite_.size()));
        if (rc > 0) {
            std::memset(pendingWrite_.data(), 0, pendingWrite_.size());
            pendingWrite_.erase(pendingWrite_.begin(), pendingWrite_.begin() + rc);
        } else {
            int err = SSL_get_error(ssl_, rc);
            // On want-read or want-write the bytes stay queued for the next advance.
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                state_ = State::Failed;
                error_ = lastOpenSslError();
                return state_;
            }
        }
    }
    std::uint8_t buffer[4096];
    while (true) {
        // Reads until no decrypted data remains, appending to the caller's buffer, which may
        // already hold earlier data.
        int rc = SSL_read(ssl_, buffer, sizeof buffer);
        if (rc > 0) {
            plaintext.insert(plaintext.end(), buffer, buffer + rc);
            continue;
        }
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
        // A close_notify from the server is reported as a failure with its own message.
        if (err == SSL_ERROR_ZERO_RETURN) {
            state_ = State::Failed;
            error_ = "server closed the TLS session";
        } else {
            state_ = State::Failed;
            if (error_.empty()) error_ = lastOpenSslError();
        }
        break;
    }
    // The stack buffer held plaintext, so it is wiped before returning.
    std::memset(buffer, 0, sizeof buffer);
    return state_;
}

Bytes TlsSession::takeOutput() {
    Bytes out;
    BIO* wbio = SSL_get_wbio(ssl_);
    std::uint8_t buffer[4096];
    int n;
    while ((n = BIO_read(wbio, buffer, sizeof buffer)) > 0) out.insert(out.end(), buffer, buffer + n);
    return out;
}

std::string TlsSession::description() const {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
    // "?" stands for no cipher negotiated yet.
    return std::string(SSL_get_version(ssl_)) + " " + (cipher ? SSL_CIPHER_get_name(cipher) : "?");
}

std::optional<Bytes> TlsSession::exportKeyingMaterial(const std::string& label, std::size_t length) const {
    Bytes out(length);
    // No context value is passed (the final 0), so the output depends only on the label, the
    // length and the session's secrets. Any result other than 1 gives nullopt.
    if (SSL_export_keying_material(ssl_, out.data(), out.size(), label.data(), label.size(), nullptr, 0, 0) != 1)
        return std::nullopt;
    return out;
}

}  // namespace openvpn
