// A small command-line client for trying the core by hand: connects with a profile file, prints
// events, log lines and tunnel-builder calls, and stops on SIGINT/SIGTERM. The tunnel descriptor
// is one end of a datagram socket pair whose other end this program only holds open.
//
//   ip netns exec NS ovpncli PROFILE [--timeout SECONDS] [--exit-on-connected]
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "Packages/OpenVPNClientCore/ClientAPI.h"

namespace {

using namespace openvpn;

// Each tunnel-builder call is printed as a "TUN" line and answered true, so the core goes on as if
// the tunnel were set up. Every line is flushed at once so a process reading the pipe sees it
// live.
class CommandLineClient : public ClientAPI::OpenVPNClient {
public:
    explicit CommandLineClient(bool exitOnConnected) : exitOnConnected_(exitOnConnected) {}
    // Both socket-pair ends are closed only if establish made them.
    ~CommandLineClient() override {
        if (fds_[0] >= 0) ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
    }

    // The stop object is public so that both the signal watcher in main and event() can trigger
    // it. The core gets it through get_async_stop.
    Stop stopObject;

    bool tun_builder_new() override { return say("tun_builder_new"); }
    bool tun_builder_set_layer(int layer) override { return say("tun_builder_set_layer " + std::to_string(layer)); }
    bool tun_builder_set_remote_address(const std::string& address, bool ipv6) override {
        return say("tun_builder_set_remote_address " + address + (ipv6 ? " ipv6" : ""));
    }
    bool tun_builder_add_address(const std::string& address, int prefix, const std::string& gateway, bool ipv6,
                                 bool net30) override {
        return say("tun_builder_add_address " + address + "/" + std::to_string(prefix) + " gw " + gateway +
                   (ipv6 ? " ipv6" : "") + (net30 ? " net30" : ""));
    }
    bool tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned int flags) override {
        return say("tun_builder_reroute_gw ipv4=" + std::to_string(ipv4) + " ipv6=" + std::to_string(ipv6) +
                   " flags=" + std::to_string(flags));
    }
    bool tun_builder_add_route(const std::string& address, int prefix, int metric, bool ipv6) override {
        return say("tun_builder_add_route " + address + "/" + std::to_string(prefix) + " metric " +
                   std::to_string(metric) + (ipv6 ? " ipv6" : ""));
    }
    bool tun_builder_exclude_route(const std::string& address, int prefix, int metric, bool ipv6) override {
        return say("tun_builder_exclude_route " + address + "/" + std::to_string(prefix) + " metric " +
                   std::to_string(metric) + (ipv6 ? " ipv6" : ""));
    }
    bool tun_builder_set_dns_options(const DnsOptions& dns) override {
        std::string text = "tun_builder_set_dns_options";
        // Prints each address of each DNS server as address:port, in the map's order.
        for (auto& [priority, server] : dns.servers)
            for (auto& a : server.addresses) text += " " + a.address + ":" + std::to_string(a.port);
        return say(text);
    }
    bool tun_builder_set_mtu(int mtu) override { return say("tun_builder_set_mtu " + std::to_string(mtu)); }
    bool tun_builder_set_session_name(const std::string& name) override {
        return say("tun_builder_set_session_name " + name);
    }
    // The socket pair is made on the first call only; later calls return the same end. It returns
    // -1 if the pair cannot be made.
    int tun_builder_establish() override {
        say("tun_builder_establish");
        if (fds_[0] < 0 && ::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds_) != 0) return -1;
        return fds_[0];
    }
    bool tun_builder_persist() override {
        say("tun_builder_persist");
        return false;
    }
    void event(const ClientAPI::Event& e) override {
        std::printf("EVENT %s%s%s %s\n", e.name.c_str(), e.error ? " error" : "", e.fatal ? " fatal" : "",
                    e.info.c_str());
        std::fflush(stdout);
        // Stopping here ends the session, so connect() returns in main.
        if (e.name == "CONNECTED" && exitOnConnected_) stopObject.stop();
    }
    void log(const ClientAPI::LogInfo& info) override {
        std::printf("LOG %s\n", info.text.c_str());
        std::fflush(stdout);
    }
    Stop* get_async_stop() override { return &stopObject; }

private:
    bool say(const std::string& text) {
        std::printf("TUN %s\n", text.c_str());
        std::fflush(stdout);
        return true;
    }
    bool exitOnConnected_;
    int fds_[2] = {-1, -1};
};

std::atomic<Stop*> signalStop{nullptr};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " PROFILE [--timeout SECONDS] [--exit-on-connected]\n";
        return 2;
    }
    int timeout = 30;
    bool exitOnConnected = false;
    // Unknown arguments are ignored. "--timeout" without a value is skipped, and atoi turns
    // non-numeric text into 0.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--timeout" && i + 1 < argc)
            timeout = std::atoi(argv[++i]);
        else if (arg == "--exit-on-connected")
            exitOnConnected = true;
    }
    std::ifstream file(argv[1]);
    std::stringstream text;
    text << file.rdbuf();

    CommandLineClient client(exitOnConnected);
    ClientAPI::Config config;
    config.content = text.str();
    config.connTimeout = timeout;
    config.guiVersion = "ovpncli";
    config.compressionMode = "no";
    config.tlsVersionMinOverride = "tls_1_2";
    config.tlsCertProfileOverride = "preferred";
    // The profile is checked before connecting; a rejected profile prints EVAL_ERROR and exits
    // with 1.
    auto eval = client.eval_config(config);
    if (eval.error) {
        std::printf("EVAL_ERROR %s\n", eval.message.c_str());
        return 1;
    }
    // Signals stop the session through a watcher thread (the stop object is not signal-safe).
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The signals are blocked before the watcher starts, so it inherits the mask and sigwait
    // receives them instead of their default action ending the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread watcher([&] {
        int sig = 0;
        sigwait(&set, &sig);
        if (sig == SIGINT || sig == SIGTERM) client.stopObject.stop();
    });
    // Detached, because the watcher may still sit in sigwait when main returns.
    watcher.detach();
    // connect() blocks until the session ends: by error, timeout, a signal or the CONNECTED stop.
    auto status = client.connect();
    std::printf("STATUS error=%d %s %s\n", status.error, status.status.c_str(), status.message.c_str());
    // Exit codes: 2 for usage, 1 for an evaluation or session error, otherwise 0.
    return status.error ? 1 : 0;
}
