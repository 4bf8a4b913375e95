// The client of the client core for one session: collects the tunnel-builder calls into network
// settings, hands them to CRKClient at establish time, and turns events and log lines into short
// diagnostic texts (never a raw log line).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Packages/Carrack/EngineClient.h"
#include "Packages/OpenVPNClientCore/ClientAPI.h"
#include "Packages/OpenVPNClientCore/Stop.h"
#include "Platform/tunnel/NetworkSettings.h"

namespace kelvo::carrack {

// Holds the session's stop object; a base constructed before the core client and destroyed
// after it, so the core never sees the object gone while it runs.
struct CancellationOwner {
    openvpn::Stop stop;
};

class Engine : private CancellationOwner, public openvpn::ClientAPI::OpenVPNClient {
public:
    // Keywords recorded when a log line contains them, in this order.
    static const std::vector<std::string>& logKeywords();

    // client: the CRKClient running the session; empty for an engine that only evaluates.
    explicit Engine(std::weak_ptr<EngineClient> client = {});
    ~Engine() override;

    // The session controls CRKClient uses. Virtual so that tests can stand in for the network
    // part of a session while the callbacks below stay the real ones.
    virtual openvpn::ClientAPI::EvalConfig evaluate(const openvpn::ClientAPI::Config& config);
    // The blocking connect; true when it ended with an error (an exception counts as one).
    virtual bool runSession();
    virtual void stopSession();
    virtual void pauseSession(const std::string& reason);
    virtual void resumeSession();
    virtual void reconnectSession(int seconds);

    // Tunnel builder.
    bool tun_builder_new() override;
    bool tun_builder_set_layer(int layer) override;
    bool tun_builder_set_remote_address(const std::string& address, bool ipv6) override;
    bool tun_builder_add_address(const std::string& address, int prefix_length, const std::string& gateway, bool ipv6,
                                 bool net30) override;
    bool tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned int flags) override;
    bool tun_builder_add_route(const std::string& address, int prefix_length, int metric, bool ipv6) override;
    bool tun_builder_exclude_route(const std::string& address, int prefix_length, int metric, bool ipv6) override;
    bool tun_builder_set_dns_options(const openvpn::DnsOptions& dns) override;
    bool tun_builder_set_mtu(int mtu) override;
    bool tun_builder_set_session_name(const std::string& name) override;
    int tun_builder_establish() override;
    bool tun_builder_persist() override;

    // Session callbacks.
    bool socket_protect(int socket, std::string remote, bool ipv6) override;
    bool pause_on_connection_timeout() override;
    void event(const openvpn::ClientAPI::Event& event) override;
    void acc_event(const openvpn::ClientAPI::AppCustomControlMessageEvent& event) override;
    void log(const openvpn::ClientAPI::LogInfo& info) override;
    void external_pki_cert_request(openvpn::ClientAPI::ExternalPKICertRequest& request) override;
    void external_pki_sign_request(openvpn::ClientAPI::ExternalPKISignRequest& request) override;
    openvpn::Stop* get_async_stop() override;
    std::shared_ptr<asio::io_context> session_event_loop() override;

    // The settings establish would hand over now, or none when the tunnel cannot be established
    // (no remote address, no IPv4 address or no DNS server).
    std::optional<tunnel::PacketTunnelNetworkSettings> buildSettings() const;

private:
    bool appendRoute(const std::string& address, int prefixLength, bool ipv6, bool excluded);
    void record(const std::string& text);

    std::weak_ptr<EngineClient> client_;
    std::optional<std::string> remoteAddress_;
    std::vector<std::string> ipv4Addresses_;
    std::vector<std::string> ipv4SubnetMasks_;
    std::vector<std::string> ipv6Addresses_;
    std::vector<int> ipv6PrefixLengths_;
    std::vector<tunnel::IPv4Route> ipv4IncludedRoutes_;
    std::vector<tunnel::IPv4Route> ipv4ExcludedRoutes_;
    std::vector<tunnel::IPv6Route> ipv6IncludedRoutes_;
    std::vector<tunnel::IPv6Route> ipv6ExcludedRoutes_;
    std::vector<std::string> dnsServers_;
    int mtu_ = 1280;
};

// The dotted IPv4 mask of a prefix length 0..32 ("255.255.255.0" for 24); none otherwise.
std::optional<std::string> dottedMask(int prefixLength);
// Whether the text is well-formed UTF-8.
bool isValidUtf8(const std::string& text);

}  // namespace kelvo::carrack
