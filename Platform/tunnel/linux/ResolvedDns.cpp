/*
 * Sets the tunnel's DNS through systemd-resolved over the system D-Bus. apply() sends SetLinkDNS,
 * SetLinkDomains and SetLinkDefaultRoute for the TUN link's index, and revert() sends RevertLink.
 * Each operation opens its own system bus connection (Bus) and wraps every message in Message, so
 * both are released on any throw. interfaceIndex_ is the shared state: it is nonzero once
 * SetLinkDNS has succeeded, and it is cleared before the undo, so a second revert() does nothing.
 */
#include "Platform/tunnel/linux/ResolvedDns.h"

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <stdexcept>

#include "Platform/core/Log.h"
#include "Platform/tunnel/linux/DnsBounds.h"
#include "Platform/tunnel/linux/IPAddress.h"

namespace kelvo::tunnel::linuxnet {

namespace {

const log::Logger resolvedDnsLog("org.brindlevpn.BrindleVPN.tunnel", "DNS");

constexpr const char* resolvedBusName = "org.freedesktop.resolve1";
constexpr const char* objectPath = "/org/freedesktop/resolve1";
constexpr const char* interfaceName = "org.freedesktop.resolve1.Manager";

// The constructor throws when no system bus can be opened, so a Bus never holds a null connection;
// the destructor flushes queued messages before closing.
struct Bus {
    sd_bus* bus = nullptr;
    Bus() {
        int r = sd_bus_open_system(&bus);
        if (r < 0) throw std::runtime_error(std::string("no system bus: ") + std::strerror(-r));
    }
    ~Bus() { sd_bus_flush_close_unref(bus); }
};

// Owns one message for a scope, so a check() that throws between creating the message and calling
// it still releases it.
struct Message {
    sd_bus_message* m = nullptr;
    ~Message() { sd_bus_message_unref(m); }
};

// sd-bus returns failures as negative errno values; negating r gives the code strerror describes.
void check(int r, const char* what) {
    if (r < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(-r));
}

// A timeout of 0 takes the bus's default timeout. The reply is dropped because these methods
// return nothing used here. The error text is copied before sd_bus_error_free releases it, and the
// D-Bus error's message is preferred over the errno text.
void call(Bus& bus, Message& message, const char* what) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call(bus.bus, message.m, 0, &error, &reply);
    std::string text = error.message ? error.message : (r < 0 ? std::strerror(-r) : "");
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    if (r < 0) throw std::runtime_error(std::string(what) + ": " + text);
}

}  // namespace

ResolvedDns::~ResolvedDns() {
    revert();
}

void ResolvedDns::apply(const DnsRequest& pushed) {
    revert();
    // The request is bounded before anything is sent to resolved.
    const auto request = boundedRequest(pushed, resolvedBounds, "systemd-resolved");
    Bus bus;
    // D-Bus 'i' is a signed 32-bit integer, as resolved's methods take the link index.
    const auto index = static_cast<std::int32_t>(request.interfaceIndex);
    {
        Message m;
        check(sd_bus_message_new_method_call(bus.bus, &m.m, resolvedBusName, objectPath, interfaceName, "SetLinkDNS"),
              "SetLinkDNS");
        check(sd_bus_message_append(m.m, "i", index), "SetLinkDNS");
        check(sd_bus_message_open_container(m.m, 'a', "(iay)"), "SetLinkDNS");
        for (const auto& server : request.servers) {
            auto address = parseIPAddress(server);
            // A server that does not parse is skipped, so the array sent may be empty.
            if (!address) continue;
            check(sd_bus_message_open_container(m.m, 'r', "iay"), "SetLinkDNS");
            check(sd_bus_message_append(m.m, "i", static_cast<std::int32_t>(address->family)), "SetLinkDNS");
            check(sd_bus_message_append_array(m.m, 'y', address->bytes.data(), address->bytes.size()), "SetLinkDNS");
            check(sd_bus_message_close_container(m.m), "SetLinkDNS");
        }
        check(sd_bus_message_close_container(m.m), "SetLinkDNS");
        call(bus, m, "SetLinkDNS");
    }
    // Set only after SetLinkDNS succeeded: a later failure then reverts the link, while a failed
    // SetLinkDNS leaves nothing to undo.
    interfaceIndex_ = request.interfaceIndex;
    try {
        Message m;
        check(
            sd_bus_message_new_method_call(bus.bus, &m.m, resolvedBusName, objectPath, interfaceName, "SetLinkDomains"),
            "SetLinkDomains");
        check(sd_bus_message_append(m.m, "i", index), "SetLinkDomains");
        check(sd_bus_message_open_container(m.m, 'a', "(sb)"), "SetLinkDomains");
        for (const auto& domain : request.matchDomains) {
            // The empty match domain is every name: resolved's routing domain ".".
            const char* name = domain.empty() ? "." : domain.c_str();
            // The boolean 1 marks each domain as routing-only, so it steers lookups without being
            // used as a search suffix.
            check(sd_bus_message_append(m.m, "(sb)", name, 1), "SetLinkDomains");
        }
        check(sd_bus_message_close_container(m.m), "SetLinkDomains");
        call(bus, m, "SetLinkDomains");

        Message route;
        check(sd_bus_message_new_method_call(bus.bus, &route.m, resolvedBusName, objectPath, interfaceName,
                                             "SetLinkDefaultRoute"),
              "SetLinkDefaultRoute");
        // Makes this link a default route, so names matched by no link's domains can also go to
        // the tunnel's servers.
        check(sd_bus_message_append(route.m, "ib", index, 1), "SetLinkDefaultRoute");
        call(bus, route, "SetLinkDefaultRoute");
    } catch (...) {
        revert();
        throw;
    }
}

void ResolvedDns::revert() noexcept {
    // Zero means nothing was applied.
    if (interfaceIndex_ == 0) return;
    const auto index = static_cast<std::int32_t>(interfaceIndex_);
    // Cleared first, so a failed RevertLink is not tried again on the next revert() or in the
    // destructor.
    interfaceIndex_ = 0;
    try {
        Bus bus;
        Message m;
        check(sd_bus_message_new_method_call(bus.bus, &m.m, resolvedBusName, objectPath, interfaceName, "RevertLink"),
              "RevertLink");
        check(sd_bus_message_append(m.m, "i", index), "RevertLink");
        call(bus, m, "RevertLink");
    } catch (const std::exception& error) {
        // The link is usually gone already, and resolved forgot it with it.
        resolvedDnsLog.debug(std::string("RevertLink: ") + error.what());
    }
}

// False on any failure, including when no system bus can be opened.
bool systemdResolvedRunning() {
    try {
        Bus bus;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", &error, &reply, "s", resolvedBusName);
        sd_bus_error_free(&error);
        int owned = 0;
        // The reply is read only when the call succeeded.
        if (r >= 0) r = sd_bus_message_read(reply, "b", &owned);
        sd_bus_message_unref(reply);
        return r >= 0 && owned;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace kelvo::tunnel::linuxnet
