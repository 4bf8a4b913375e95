#include <mutex>

#include "Packages/OpenVPNClientCore/ClientAPI.h"
#include "Packages/OpenVPNClientCore/Profile.h"
#include "Packages/OpenVPNClientCore/Session.h"
#include "Packages/OpenVPNClientCore/TlsCrypt.h"
#include "Packages/OpenVPNClientCore/TlsSession.h"

namespace openvpn::ClientAPI {

struct OpenVPNClient::Private {
    std::optional<Profile> profile;  // set by a successful evaluation
    SessionSettings settings;
    std::mutex mutex;            // guards `running`
    Session* running = nullptr;  // the session inside connect, if any
};

namespace {

// TLS minimum version of the caller's override; nullopt for an unknown value, 0 to keep the
// profile's.
std::optional<int> tlsVersionOverride(const std::string& value) {
    if (value.empty() || value == "default" || value == "disabled") return 0;
    if (value == "tls_1_0") return 0x0301;
    if (value == "tls_1_1") return 0x0302;
    if (value == "tls_1_2") return 0x0303;
    if (value == "tls_1_3") return 0x0304;
    return std::nullopt;
}

// Certificate profiles map onto OpenSSL security levels: "legacy" allows 1024-bit RSA and SHA-1,
// "preferred" needs 2048-bit RSA or 224-bit curves, "suiteb" 128-bit security.
std::optional<int> securityLevel(const std::string& value) {
    if (value.empty() || value == "default") return -1;
    if (value == "legacy") return 1;
    if (value == "preferred") return 2;
    if (value == "suiteb") return 3;
    return std::nullopt;
}

}  // namespace

OpenVPNClient::OpenVPNClient() : d_(std::make_unique<Private>()) {}
OpenVPNClient::~OpenVPNClient() = default;

EvalConfig OpenVPNClient::eval_config(const Config& config) {
    EvalConfig eval;
    d_->profile.reset();
    auto refuse = [&](const std::string& message) {
        eval.error = true;
        eval.message = message;
        log({"profile refused: " + message});
        return eval;
    };

    Profile facts;
    Profile profile;
    try {
        profile = parseProfile(config.content, &facts);
    } catch (const ProfileError& e) {
        eval.autologin = !facts.authUserPass;
        eval.externalPki = facts.externalPki;
        eval.privateKeyPasswordRequired = facts.keyEncrypted;
        return refuse(e.what());
    }
    eval.autologin = true;
    eval.remoteHost = profile.remoteHost;
    eval.remotePort = std::to_string(profile.remotePort);
    eval.remoteProto = "udp";

    if (!config.compressionMode.empty() && config.compressionMode != "no")
        return refuse("compression mode '" + config.compressionMode + "' is not supported");
    auto versionOverride = tlsVersionOverride(config.tlsVersionMinOverride);
    if (!versionOverride) return refuse("unknown TLS minimum version '" + config.tlsVersionMinOverride + "'");
    auto level = securityLevel(config.tlsCertProfileOverride);
    if (!level) return refuse("unknown TLS certificate profile '" + config.tlsCertProfileOverride + "'");
    if (config.connTimeout < 0) return refuse("negative connection timeout");

    if (!parseStaticKey(profile.tlsCrypt)) return refuse("<tls-crypt>: not a 2048-bit static key");
    SessionSettings settings;
    settings.guiVersion = config.guiVersion;
    settings.connectTimeoutSeconds = config.connTimeout;
    settings.tls.minVersion = *versionOverride ? *versionOverride : profile.tlsVersionMin;
    settings.tls.securityLevel = *level;
    try {
        // Reads CA, certificate and key once; the connect uses the same context.
        settings.tlsContext = std::make_shared<TlsContext>(profile, settings.tls);
    } catch (const TlsSetupError& e) {
        return refuse(e.what());
    }
    d_->profile = profile;
    d_->settings = settings;
    return eval;
}

Status OpenVPNClient::connect() {
    if (!d_->profile) return {true, "NO_CONFIG", "no evaluated profile"};
    Status status;
    std::unique_ptr<Session> session;
    try {
        // On the heap: the session's packet buffers are too large for a thread's stack. Making it
        // can fail too (no descriptors left for the event loop): that ends connect like any error.
        session = std::make_unique<Session>(*this, *d_->profile, d_->settings, session_event_loop());
        {
            std::lock_guard lock(d_->mutex);
            d_->running = session.get();
        }
        status = session->run();
    } catch (const std::exception& e) {
        log({std::string("core exception: ") + e.what()});
        status = {true, "EXCEPTION", e.what()};
    }
    std::lock_guard lock(d_->mutex);
    d_->running = nullptr;
    return status;
}

void OpenVPNClient::pause(const std::string& reason) {
    std::lock_guard lock(d_->mutex);
    if (d_->running) d_->running->pause(reason);
}

void OpenVPNClient::resume() {
    std::lock_guard lock(d_->mutex);
    if (d_->running) d_->running->resume();
}

void OpenVPNClient::reconnect(int seconds) {
    std::lock_guard lock(d_->mutex);
    if (d_->running) d_->running->reconnect(seconds);
}

void OpenVPNClient::external_pki_cert_request(ExternalPKICertRequest& request) {
    request.error = true;
    request.errorText = "external PKI is not available";
}

void OpenVPNClient::external_pki_sign_request(ExternalPKISignRequest& request) {
    request.error = true;
    request.errorText = "external PKI is not available";
}

}  // namespace openvpn::ClientAPI
