// What the server says inside TLS once the handshake is done: its key-method-2 message, then
// NUL-terminated control messages, PUSH_REPLY (in parts) above all. The input is that plaintext
// stream as the session gathers it; a complete reply is read into options and played to a tunnel
// builder that accepts everything. Only the reader's own errors (PushError) may come out.
#include <string>

#include "FuzzInput.h"
#include "Packages/OpenVPNClientCore/ClientAPI.h"
#include "Packages/OpenVPNClientCore/KeyMethod2.h"
#include "Packages/OpenVPNClientCore/PushReply.h"
#include "Packages/OpenVPNClientCore/TunPlan.h"

using namespace openvpn;
using openvpn::fuzz::require;

namespace {

class AcceptingBuilder : public ClientAPI::OpenVPNClient {
public:
    bool tun_builder_new() override { return true; }
    bool tun_builder_set_layer(int layer) override { return layer == 3; }
    bool tun_builder_set_remote_address(const std::string&, bool) override { return true; }
    bool tun_builder_add_address(const std::string& address, int prefix, const std::string&, bool ipv6, bool) override {
        return !address.empty() && prefix >= 0 && prefix <= (ipv6 ? 128 : 32);
    }
    bool tun_builder_reroute_gw(bool, bool, unsigned int) override { return true; }
    bool tun_builder_add_route(const std::string& address, int prefix, int, bool ipv6) override {
        return !address.empty() && prefix >= 0 && prefix <= (ipv6 ? 128 : 32);
    }
    bool tun_builder_set_dns_options(const DnsOptions&) override { return true; }
    bool tun_builder_set_mtu(int mtu) override { return mtu >= 0; }
    bool tun_builder_set_session_name(const std::string&) override { return true; }
    int tun_builder_establish() override { return 0; }
    void event(const ClientAPI::Event&) override {}
    void log(const ClientAPI::LogInfo&) override {}
};

void onReply(const std::vector<std::string>& options) {
    static const Profile profile = [] {
        Profile p;
        p.remoteHost = "192.0.2.1";
        p.remoteAddress = 0xC0000201;
        p.redirectGateway = true;
        p.redirectIPv4 = true;
        return p;
    }();
    PushedOptions pushed;
    try {
        pushed = parsePushedOptions(options);
    } catch (const PushError&) {
        return;
    }
    auto plan = makeTunPlan(profile, pushed);
    AcceptingBuilder builder;
    std::string failed;
    int fd = applyTunPlan(builder, plan, failed);
    require(fd == 0 || !failed.empty(), "a refused plan names the call");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView stream(data, size);
    // The server's key-method-2 message first, when the input starts with one.
    if (auto server = parseServerKeyMethod2(stream)) {
        require(server->size <= stream.size(), "the message lies inside the stream");
        stream = stream.subspan(server->size);
    }
    PushReplyCollector collector;
    std::size_t start = 0;
    while (start < stream.size()) {
        std::size_t nul = start;
        while (nul < stream.size() && stream[nul] != 0) ++nul;
        if (nul == stream.size()) break;  // an unfinished message waits for more
        std::string text(reinterpret_cast<const char*>(stream.data() + start), nul - start);
        start = nul + 1;
        if (!text.starts_with("PUSH_REPLY")) continue;
        try {
            if (!collector.add(text)) continue;
        } catch (const PushError&) {
            collector.reset();
            continue;
        }
        onReply(collector.options());
        collector.reset();
    }
    return 0;
}
