/*
 * Implements the session engine on top of the client core's callback interface. The tunnel-builder
 * callbacks gather addresses, routes, DNS servers and the MTU into fields that tun_builder_new
 * clears at the start of each build. tun_builder_establish turns them into network settings
 * through buildSettings and passes them to the client held by a weak reference. The event and log
 * callbacks reduce what the core reports to fixed keywords, error codes and event names, which
 * record forwards only while that client is alive. The session controls forward to the core's own
 * calls, and runSession turns a thrown exception into an error result.
 */
#include "Packages/Carrack/Engine.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace kelvo::carrack {

using namespace openvpn::ClientAPI;

// Built once, on first use. log tests every line against each keyword, so one line can record
// several: a line holding "handshake failed" records both "handshake" and "handshake failed".
const std::vector<std::string>& Engine::logKeywords() {
    static const std::vector<std::string> keywords = {"SSL_ERROR",
                                                      "TLS_ERROR",
                                                      "KEY_STATE_ERROR",
                                                      "HMAC_ERROR",
                                                      "DECRYPT_ERROR",
                                                      "CERT_VERIFY_FAIL",
                                                      "mbed TLS",
                                                      "handshake",
                                                      "Session invalidated",
                                                      "exception",
                                                      "Bad input parameters",
                                                      "feature is not available",
                                                      "Internal error",
                                                      "PSA",
                                                      "No RNG",
                                                      "not initialized",
                                                      "unexpected message",
                                                      "handshake failed"};
    return keywords;
}

std::optional<std::string> dottedMask(int prefixLength) {
    if (prefixLength < 0 || prefixLength > 32) return std::nullopt;
    const std::uint32_t mask = prefixLength == 0 ? 0u : ~std::uint32_t(0) << (32 - prefixLength);
    return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xff) + "." +
           std::to_string((mask >> 8) & 0xff) + "." + std::to_string(mask & 0xff);
}

// Skips ASCII bytes one at a time and decodes each longer sequence to its code point. It fails on
// a stray continuation byte or a lead byte of 0xF8 or above, on a sequence cut off by the end of
// the text, and on a following byte that is not 10xxxxxx.
bool isValidUtf8(const std::string& text) {
    std::size_t i = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    while (i < text.size()) {
        const unsigned char lead = bytes[i];
        std::size_t length;
        std::uint32_t code;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        // Example: C0 80 has length 2 and decodes to 0, which is below minimum[2] (0x80), so it is
        // rejected.
        if (code < minimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

Engine::Engine(std::weak_ptr<EngineClient> client) : client_(std::move(client)) {}

Engine::~Engine() = default;

EvalConfig Engine::evaluate(const Config& config) {
    return eval_config(config);
}

// connect blocks until the session ends. The core's error flag is the result, and any exception
// also counts as a failure.
bool Engine::runSession() {
    try {
        return connect().error;
    } catch (...) {
        return true;
    }
}

// The same Stop object that get_async_stop hands to the core, so this can be called while connect
// runs on another thread.
void Engine::stopSession() {
    stop.stop();
}
void Engine::pauseSession(const std::string& reason) {
    pause(reason);
}
void Engine::resumeSession() {
    resume();
}
void Engine::reconnectSession(int seconds) {
    reconnect(seconds);
}

// Clears everything so that a later build starts from empty lists rather than adding to the last
// one. The MTU returns to 1280 until tun_builder_set_mtu sets it again.
bool Engine::tun_builder_new() {
    remoteAddress_.reset();
    mtu_ = 1280;
    ipv4Addresses_.clear();
    ipv4SubnetMasks_.clear();
    ipv6Addresses_.clear();
    ipv6PrefixLengths_.clear();
    ipv4IncludedRoutes_.clear();
    ipv4ExcludedRoutes_.clear();
    ipv6IncludedRoutes_.clear();
    ipv6ExcludedRoutes_.clear();
    dnsServers_.clear();
    return true;
}

bool Engine::tun_builder_set_layer(int layer) {
    // Only layer 3 is accepted; any other layer makes the builder call fail.
    return layer == 3;
}

bool Engine::tun_builder_set_remote_address(const std::string& address, bool /*ipv6*/) {
    // A remote address that is not valid UTF-8 is stored as an empty string. The optional still
    // holds a value, so buildSettings does not refuse for that reason.
    remoteAddress_ = isValidUtf8(address) ? address : std::string();
    return true;
}

bool Engine::tun_builder_add_address(const std::string& address, int prefix_length, const std::string& /*gateway*/,
                                     bool ipv6, bool /*net30*/) {
    // An out-of-range prefix is refused before anything is pushed. This keeps each address list
    // the same length as its mask or prefix list.
    if (ipv6) {
        if (prefix_length < 0 || prefix_length > 128) return false;
        ipv6Addresses_.push_back(address);
        ipv6PrefixLengths_.push_back(prefix_length);
        return true;
    }
    auto mask = dottedMask(prefix_length);
    if (!mask) return false;
    ipv4Addresses_.push_back(address);
    ipv4SubnetMasks_.push_back(*mask);
    return true;
}

// Adds a default route for each family asked for; the flags are ignored.
bool Engine::tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned int /*flags*/) {
    if (ipv4) ipv4IncludedRoutes_.push_back(tunnel::IPv4Route::defaultRoute());
    if (ipv6) ipv6IncludedRoutes_.push_back(tunnel::IPv6Route::defaultRoute());
    return true;
}

bool Engine::tun_builder_add_route(const std::string& address, int prefix_length, int /*metric*/, bool ipv6) {
    return appendRoute(address, prefix_length, ipv6, false);
}

bool Engine::tun_builder_exclude_route(const std::string& address, int prefix_length, int /*metric*/, bool ipv6) {
    return appendRoute(address, prefix_length, ipv6, true);
}

// Shared by add_route and exclude_route; excluded picks the list. IPv4 routes carry a dotted mask
// and IPv6 routes carry the prefix length.
bool Engine::appendRoute(const std::string& address, int prefixLength, bool ipv6, bool excluded) {
    if (ipv6) {
        if (prefixLength < 0 || prefixLength > 128) return false;
        (excluded ? ipv6ExcludedRoutes_ : ipv6IncludedRoutes_).push_back({address, prefixLength});
        return true;
    }
    auto mask = dottedMask(prefixLength);
    if (!mask) return false;
    (excluded ? ipv4ExcludedRoutes_ : ipv4IncludedRoutes_).push_back({address, *mask});
    return true;
}

bool Engine::tun_builder_set_dns_options(const openvpn::DnsOptions& dns) {
    // Cleared first, so a later call replaces the list. An HTTPS or TLS server, or any port other
    // than 0 or 53, fails the whole call, but addresses already pushed before it stay.
    dnsServers_.clear();
    for (const auto& [priority, server] : dns.servers) {
        using Transport = openvpn::DnsServer::Transport;
        if (server.transport == Transport::HTTPS || server.transport == Transport::TLS) return false;
        for (const auto& address : server.addresses) {
            if (address.port != 0 && address.port != 53) return false;
            dnsServers_.push_back(address.address);
        }
    }
    return true;
}

bool Engine::tun_builder_set_mtu(int mtu) {
    // A value from 576 to 65535 inclusive is accepted. Outside that range the call fails and the
    // previous MTU is kept.
    if (mtu < 576 || mtu > 65535) return false;
    mtu_ = mtu;
    return true;
}

bool Engine::tun_builder_set_session_name(const std::string& /*name*/) {
    return true;
}

std::optional<tunnel::PacketTunnelNetworkSettings> Engine::buildSettings() const {
    // The IPv4 part is always present. IPv6 settings are added only when at least one IPv6 address
    // was given.
    if (!remoteAddress_ || ipv4Addresses_.empty() || dnsServers_.empty()) return std::nullopt;
    tunnel::PacketTunnelNetworkSettings settings;
    settings.tunnelRemoteAddress = *remoteAddress_;
    settings.ipv4Settings =
        tunnel::IPv4Settings{ipv4Addresses_, ipv4SubnetMasks_, ipv4IncludedRoutes_, ipv4ExcludedRoutes_};
    if (!ipv6Addresses_.empty()) {
        settings.ipv6Settings =
            tunnel::IPv6Settings{ipv6Addresses_, ipv6PrefixLengths_, ipv6IncludedRoutes_, ipv6ExcludedRoutes_};
    }
    settings.dnsSettings = tunnel::DNSSettings{dnsServers_, std::vector<std::string>{""}, true};
    settings.mtu = mtu_;
    return settings;
}

// Returns -1 when the settings are incomplete or the client is gone; otherwise it returns whatever
// the client's establish returns.
int Engine::tun_builder_establish() {
    auto settings = buildSettings();
    if (!settings) return -1;
    auto client = client_.lock();
    if (!client) return -1;
    return client->establish(std::move(*settings), this);
}

bool Engine::tun_builder_persist() {
    return false;
}

namespace {
// The TLS library's error codes in a log line, left to right: "-0x" with four hex digits, or a
// symbolic "MBEDTLS_ERR_" name.
std::vector<std::string> tlsErrorCodes(const std::string& line) {
    // Scans left to right. "-0x" must be followed by four hex digits, so "-0x12345" yields
    // "-0x1234". A name runs until the first character outside A-Z, 0-9 and _; a bare
    // "MBEDTLS_ERR_" with nothing after it is not taken.
    auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    auto isNameChar = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
    constexpr std::string_view prefix = "MBEDTLS_ERR_";
    std::vector<std::string> codes;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line.compare(i, 3, "-0x") == 0 && i + 7 <= line.size() &&
            std::all_of(line.begin() + static_cast<long>(i) + 3, line.begin() + static_cast<long>(i) + 7, isHex)) {
            codes.push_back(line.substr(i, 7));
            i += 7;
        } else if (line.compare(i, prefix.size(), prefix) == 0 && i + prefix.size() < line.size() &&
                   isNameChar(line[i + prefix.size()])) {
            std::size_t end = i + prefix.size();
            while (end < line.size() && isNameChar(line[end])) ++end;
            codes.push_back(line.substr(i, end - i));
            i = end;
        } else {
            ++i;
        }
    }
    return codes;
}
}  // namespace

// Returns success without doing anything to the socket.
bool Engine::socket_protect(int /*socket*/, std::string /*remote*/, bool /*ipv6*/) {
    return true;
}

bool Engine::pause_on_connection_timeout() {
    return false;
}

void Engine::event(const Event& event) {
    // The name is blanked when it is not valid UTF-8. A fatal "DISCONNECTED" event, for example,
    // records "DISCONNECTED fatal=1" and is then passed on to the client.
    const std::string name = isValidUtf8(event.name) ? event.name : std::string();
    record(name + " fatal=" + (event.fatal ? "1" : "0"));
    if (auto client = client_.lock()) client->event(name, event.fatal, this);
}

void Engine::acc_event(const AppCustomControlMessageEvent& /*event*/) {}

void Engine::log(const LogInfo& info) {
    const std::string& line = info.text;
    // Only fixed tokens and extracted codes are recorded, never the line itself. TLS codes are
    // taken only from lines that mention "mbed TLS".
    if (line.find("UDP send exception:") != std::string::npos) record("UDP_SEND_FAILED");
    for (const auto& keyword : logKeywords()) {
        if (line.find(keyword) != std::string::npos) record(keyword);
    }
    if (line.find("mbed TLS") != std::string::npos) {
        for (const auto& code : tlsErrorCodes(line)) record(code);
    }
}

void Engine::external_pki_cert_request(ExternalPKICertRequest& request) {
    // External certificates and signing are always refused, with an error text the core can
    // report.
    request.error = true;
    request.errorText = "External certificates are not supported";
}

void Engine::external_pki_sign_request(ExternalPKISignRequest& request) {
    request.error = true;
    request.errorText = "External signing is not supported";
}

openvpn::Stop* Engine::get_async_stop() {
    return &stop;
}

std::shared_ptr<asio::io_context> Engine::session_event_loop() {
    // An engine that only evaluates has no client, so it gets no event loop.
    auto client = client_.lock();
    return client ? client->sessionEventLoop() : nullptr;
}

void Engine::record(const std::string& text) {
    // Text is dropped once the client is gone.
    if (auto client = client_.lock()) client->recordDiagnostic(text);
}

}  // namespace kelvo::carrack
