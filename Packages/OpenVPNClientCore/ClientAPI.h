// The client core's public interface: a session object that evaluates a profile, runs one
// blocking connect on the caller's thread and reports through virtual callbacks.
//
// Threads: eval_config and connect run on the caller's thread. A session runs on its own event
// loop on the thread inside connect, and every callback arrives there; or, when
// session_event_loop gives a loop, the session's work runs on that loop's thread, where its
// callbacks arrive too, except the tunnel builder's, which stay on the thread inside connect
// (establish may wait). pause, resume and reconnect may be called from any thread while connect
// runs (they do nothing otherwise). The stop object that get_async_stop returns may be triggered
// from any thread, before or during connect.
#pragma once

#include <memory>
#include <string>

#include "Packages/OpenVPNClientCore/DnsOptions.h"
#include "Packages/OpenVPNClientCore/Stop.h"

namespace asio {
class io_context;
}

namespace openvpn::ClientAPI {

// What the caller hands to eval_config. Fields left empty keep the core's defaults.
struct Config {
    std::string content;                 // the profile text (directives and inline blocks)
    std::string guiVersion;              // announced to the server as IV_GUI_VER when not empty
    int connTimeout = 0;                 // seconds until an unfinished connect gives up; 0: never
    bool tunPersist = false;             // keep the tunnel across reconnects (accepted; this core never persists)
    std::string compressionMode;         // "" or "no": no compression (the only mode offered)
    std::string tlsVersionMinOverride;   // "", "default", "disabled", "tls_1_0" .. "tls_1_3"
    std::string tlsCertProfileOverride;  // "", "default", "legacy", "preferred", "suiteb"
};

// The outcome of eval_config.
struct EvalConfig {
    bool error = false;
    std::string message;  // why the profile was refused, when error is set

    // Facts of the profile, reported even when it is refused. This core connects only profiles
    // with autologin and none of the other two; it refuses the rest with an error.
    bool autologin = false;                   // no user name or password needed
    bool externalPki = false;                 // the private key would come from external_pki_*
    bool privateKeyPasswordRequired = false;  // the inline key is encrypted

    std::string remoteHost;  // the first remote, as written in the profile
    std::string remotePort;
    std::string remoteProto;  // "udp"
};

// A session event. Progress: "WAIT", "CONNECTING", "GET_CONFIG", "ASSIGN_IP", "CONNECTED";
// "RECONNECTING", "PAUSE", "RESUME", "CLIENT_RESTART" (the server asked for it); "DISCONNECTED"
// last of all. Errors: "CERT_VERIFY_FAIL" (fatal), "TLS_ERROR", "TRANSPORT_ERROR",
// "CONNECTION_TIMEOUT" (fatal unless pause_on_connection_timeout), "AUTH_FAILED", "CLIENT_HALT",
// "PUSH_ERROR", "TUN_SETUP_FAILED", "SOCKET_PROTECT_ERROR" (fatal).
struct Event {
    bool error = false;  // the event reports a failure
    bool fatal = false;  // the session ends because of it (connect returns)
    std::string name;
    std::string info;
};

// A custom control-channel message of an application protocol ("ACC,protocol,payload").
struct AppCustomControlMessageEvent {
    std::string protocol;
    std::string payload;
};

// One log line of the core. Short, and never holds key material.
struct LogInfo {
    std::string text;
};

// What connect returns when the session ends.
struct Status {
    bool error = false;
    std::string status;   // the name of the event that ended the session, if any
    std::string message;  // a short human-readable reason
};

struct ExternalPKIRequestBase {
    bool error = false;     // set by the callee when it cannot answer
    std::string errorText;  // and why
    bool invalidAlias = false;
    std::string alias;
};

struct ExternalPKICertRequest : ExternalPKIRequestBase {
    std::string cert;             // PEM, filled by the callee
    std::string supportingChain;  // PEM, optional
};

struct ExternalPKISignRequest : ExternalPKIRequestBase {
    std::string data;       // base64 of the data to sign
    std::string sig;        // base64 of the signature, filled by the callee
    std::string algorithm;  // e.g. "RSA_PKCS1_PADDING", "ECDSA"
    std::string hashalg;
    std::string saltlen;
};

class OpenVPNClient {
public:
    OpenVPNClient();
    virtual ~OpenVPNClient();
    OpenVPNClient(const OpenVPNClient&) = delete;
    OpenVPNClient& operator=(const OpenVPNClient&) = delete;

    // Parses and checks the profile and keeps it for connect. Log lines it raises arrive on the
    // caller's thread through log().
    EvalConfig eval_config(const Config& config);

    // Runs the session until it ends: a fatal event or the stop object (a connected session
    // first tells the server it leaves, waiting at most a second). Needs a successful
    // eval_config first.
    Status connect();

    // Thread-safe session controls; each does nothing when no connect runs.
    void pause(const std::string& reason);  // drop the transport and wait for resume
    void resume();
    void reconnect(int seconds);  // drop the transport and start again after that delay

    // The event loop the session runs on, or null for a loop of its own on the connect thread.
    // One thread must run the given loop, and none of its work may wait for the connect thread:
    // the transport, the data path and the tunnel's descriptor then share that thread with
    // whatever else serves the tunnel there, and a packet crosses no thread on its way. The
    // session keeps work pending on the loop until connect returns.
    virtual std::shared_ptr<asio::io_context> session_event_loop() { return nullptr; }

    // ---- tunnel builder: called on the connect thread when the server's settings arrive, in
    // this order: new, set_layer, set_remote_address, add_address (each), reroute_gw,
    // add_route/exclude_route (each), set_dns_options, set_mtu, set_session_name, establish,
    // persist. reroute_gw comes only when the profile or the server asks for it, set_dns_options
    // only when DNS settings were pushed; exclude_route is not used by this core. The remote
    // address is in plain dotted decimal. The tunnel is built again after every reconnect. A
    // false (or -1) result fails the tunnel setup (a fatal "TUN_SETUP_FAILED").
    virtual bool tun_builder_new() { return false; }
    virtual bool tun_builder_set_layer(int /*layer*/) { return false; }  // 3: IP packets
    virtual bool tun_builder_set_remote_address(const std::string& /*address*/, bool /*ipv6*/) { return false; }
    virtual bool tun_builder_add_address(const std::string& /*address*/, int /*prefix_length*/,
                                         const std::string& /*gateway*/, bool /*ipv6*/, bool /*net30*/) {
        return false;
    }
    // Route all traffic of the families asked for into the tunnel; flags are the
    // RerouteGatewayFlags below.
    virtual bool tun_builder_reroute_gw(bool /*ipv4*/, bool /*ipv6*/, unsigned int /*flags*/) { return false; }
    virtual bool tun_builder_add_route(const std::string& /*address*/, int /*prefix_length*/, int /*metric*/,
                                       bool /*ipv6*/) {
        return false;
    }
    virtual bool tun_builder_exclude_route(const std::string& /*address*/, int /*prefix_length*/, int /*metric*/,
                                           bool /*ipv6*/) {
        return false;
    }
    virtual bool tun_builder_set_dns_options(const DnsOptions& /*dns*/) { return false; }
    virtual bool tun_builder_set_mtu(int /*mtu*/) { return false; }
    virtual bool tun_builder_set_session_name(const std::string& /*name*/) { return false; }
    // Returns a datagram descriptor carrying one IP packet per datagram, each behind a 4-byte
    // big-endian address family (2: IPv4, 30: IPv6), or -1. The core never closes it.
    virtual int tun_builder_establish() { return -1; }
    virtual bool tun_builder_persist() { return false; }

    enum RerouteGatewayFlags : unsigned int {
        RedirectGatewayDef1 = 1u << 0,        // "def1": two half routes instead of one default
        RedirectGatewayBypassDhcp = 1u << 1,  // "bypass-dhcp"
        RedirectGatewayBlockLocal = 1u << 2,  // "block-local"
        RedirectGatewayLocal = 1u << 3,       // "local"
        RedirectGatewayAutoLocal = 1u << 4,   // "autolocal"
    };

    // ---- session callbacks
    virtual void event(const Event& event) = 0;
    virtual void acc_event(const AppCustomControlMessageEvent&) {}
    virtual void log(const LogInfo& info) = 0;
    // Called with the UDP socket before it connects; false fails the connect attempt.
    virtual bool socket_protect(int /*socket*/, std::string /*remote*/, bool /*ipv6*/) { return true; }
    // true: a connection timeout pauses the session instead of ending it.
    virtual bool pause_on_connection_timeout() { return false; }
    // This core refuses external-PKI profiles at evaluation, so it never calls these; the
    // defaults fail the request.
    virtual void external_pki_cert_request(ExternalPKICertRequest& request);
    virtual void external_pki_sign_request(ExternalPKISignRequest& request);
    // The stop object the session watches; nullptr: the session can only end by itself.
    virtual Stop* get_async_stop() { return nullptr; }

private:
    struct Private;
    std::unique_ptr<Private> d_;
};

}  // namespace openvpn::ClientAPI
