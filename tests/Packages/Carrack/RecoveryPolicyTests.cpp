/*
 * Checks when TunnelRecoveryPolicy forces a reconnect, and the interface signatures it compares.
 * Each scripted case starts a fresh policy marked running, then replays steps in order. Event and
 * path steps call observeEvent or observePath with a text and an uptime in seconds, and compare
 * the returned decision with the step's expectation. Pause, resume and stop steps only set the
 * policy's suspended and running fields, so they never force. A second test reads the policy's
 * fields directly, and the last test checks interfaceSignature, whose output is the path text the
 * policy is fed.
 */
#include <gtest/gtest.h>

#include "Packages/Carrack/TunnelRecoveryPolicy.h"

using namespace kelvo;
using kelvo::carrack::TunnelRecoveryPolicy;
using tunnel::InterfaceType;
using tunnel::NetworkPath;
using tunnel::PathStatus;

namespace {

// One observation and whether it must force a reconnect.
struct Step {
    // Only event and path steps call into the policy; for pause, resume and stop, forced stays
    // false, so their forces must be left false.
    enum Kind { event, path, pause, resume, stop } kind;
    // For a path step this is an interfaceSignature result such as "wifi:14"; an empty text stands
    // for a path with no usable interface.
    std::string text;  // event text or interface signature
    // The 10 s gap between forced reconnects is measured on this value, not on a clock.
    double uptime = 0;
    bool forces = false;
};

void run(const std::string& name, const std::vector<Step>& steps) {
    TunnelRecoveryPolicy policy;
    // A default policy is not running and ignores everything (see the next test), so each case
    // starts it running.
    policy.running = true;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        bool forced = false;
        switch (step.kind) {
            case Step::event: forced = policy.observeEvent(step.text, step.uptime); break;
            case Step::path: forced = policy.observePath(step.text, step.uptime); break;
            case Step::pause: policy.suspended = true; break;
            case Step::resume: policy.suspended = false; break;
            case Step::stop: policy.running = false; break;
        }
        // The message names the case and the step's index, so a failing step can be found within a
        // long case.
        EXPECT_EQ(forced, step.forces) << name << ", step " << i << " (" << step.text << ")";
    }
}

// Must match exactly: "CONNECTED fatal=1" or "CONNECTED" alone do not count as connected.
const std::string connectedText = "CONNECTED fatal=0";
const std::string wifi = "wifi:14";
const std::string wired = "wiredEthernet:4";

TEST(TunnelRecoveryPolicy, DecidesReconnectsByTheRules) {
    using S = Step;
    // The first path is only stored as the baseline, even though the session is already connected.
    run("the first path never forces", {{S::event, connectedText, 1}, {S::path, wifi, 2}});
    // Forced at 50. The change at 59.9 is held back because 9.9 s have passed, but it is still
    // stored, so wired at 60 is a change again; 60 − 50 = 10 is enough. The gap is counted from
    // the forced reconnect, not from CONNECTED at 52.
    run("a change of network while connected forces once; the next within 10 s does not",
        {{S::path, wifi, 1},
         {S::event, connectedText, 2},
         {S::path, wired, 50, true},
         {S::event, connectedText, 52},
         {S::path, wifi, 59.9},
         {S::path, wired, 60, true}});
    // Wifi at 40 is 20 s after the forced reconnect, so it is the missing CONNECTED that holds it
    // back, not the 10 s gap.
    run("after a forced reconnect nothing more is forced until connected again",
        {{S::path, wifi, 1}, {S::event, connectedText, 2}, {S::path, wired, 20, true}, {S::path, wifi, 40}});
    run("the same signature again is no change",
        {{S::path, wifi, 1}, {S::event, connectedText, 2}, {S::path, wifi, 20}});
    // The empty path at 20 replaces the stored wifi, so the same wifi at 30 counts as a change.
    run("an unsatisfied path is stored without forcing; the next usable path forces",
        {{S::path, wifi, 1}, {S::event, connectedText, 2}, {S::path, "", 20}, {S::path, wifi, 30, true}});
    // Forced at 3. At 8 only 5 s have passed; at 13 the gap is 10 s, so it forces. The gap applies
    // to UDP failures as well as to path changes.
    run("a failed UDP send forces only when connected", {{S::event, "UDP_SEND_FAILED", 1},
                                                         {S::event, connectedText, 2},
                                                         {S::event, "UDP_SEND_FAILED", 3, true},
                                                         {S::event, connectedText, 5},
                                                         {S::event, "UDP_SEND_FAILED", 8},
                                                         {S::event, "UDP_SEND_FAILED", 13, true}});
    // Each UDP failure follows a clearing event, so neither forces even though CONNECTED came just
    // before.
    run("reconnecting and pause events clear the connected state", {{S::event, connectedText, 1},
                                                                    {S::event, "RECONNECTING fatal=0", 2},
                                                                    {S::event, "UDP_SEND_FAILED", 3},
                                                                    {S::event, connectedText, 4},
                                                                    {S::event, "PAUSE fatal=0", 5},
                                                                    {S::event, "UDP_SEND_FAILED", 6}});
    // Only the exact text "UDP_SEND_FAILED" counts, and only after the exact connected text at 5.
    run("texts are compared exactly", {{S::event, "CONNECTED fatal=1", 1},
                                       {S::event, "UDP_SEND_FAILED", 2},
                                       {S::event, "CONNECTED", 3},
                                       {S::event, "UDP_SEND_FAILED ", 4},
                                       {S::event, connectedText, 5},
                                       {S::event, "udp_send_failed", 6},
                                       {S::event, "UDP_SEND_FAILED", 7, true}});
    // Wired at 20 is stored while suspended. Nothing forced a reconnect, so the session is still
    // connected, and wifi at 30 is a change from wired.
    run("nothing is forced while suspended, but events and paths are still followed",
        {{S::path, wifi, 1},
         {S::event, connectedText, 2},
         {S::pause, ""},
         {S::path, wired, 20},
         {S::event, "UDP_SEND_FAILED", 21},
         {S::resume, ""},
         {S::path, wifi, 30, true}});
    run("after stop nothing changes", {{S::path, wifi, 1},
                                       {S::event, connectedText, 2},
                                       {S::stop, ""},
                                       {S::path, wired, 20},
                                       {S::event, "UDP_SEND_FAILED", 30}});
}

// Running starts false: the path is neither forced nor stored. While suspended, connected and
// previousPath are still updated.
TEST(TunnelRecoveryPolicy, StopFreezesTheStateAndPauseKeepsFollowing) {
    TunnelRecoveryPolicy policy;
    EXPECT_FALSE(policy.observePath(wifi, 1));
    EXPECT_EQ(policy.previousPath, std::nullopt);  // not running: unchanged

    policy.running = true;
    policy.suspended = true;
    policy.observeEvent(connectedText, 1);
    policy.observePath(wired, 2);
    EXPECT_TRUE(policy.connected);
    EXPECT_EQ(policy.previousPath, wired);
}

NetworkPath path(PathStatus status, std::vector<tunnel::NetworkInterface> interfaces, std::vector<InterfaceType> used) {
    NetworkPath p;
    p.status = status;
    p.availableInterfaces = std::move(interfaces);
    p.usedInterfaceTypes = std::move(used);
    return p;
}

// The signature lists the used interfaces as "type:index", sorted as text and joined by commas.
// Loopback and other types are dropped, and any status except satisfied gives "".
TEST(InterfaceSignature, NamesTheUsedInterfacesSorted) {
    struct Case {
        const char* name;
        NetworkPath path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"wifi", path(PathStatus::satisfied, {{"wlan0", 14, InterfaceType::wifi}}, {InterfaceType::wifi}), "wifi:14"},
        {"sorted as text, joined without spaces",
         path(PathStatus::satisfied,
              {{"wlan0", 3, InterfaceType::wifi},
               {"eth0", 12, InterfaceType::wiredEthernet},
               {"wwan0", 2, InterfaceType::cellular}},
              {InterfaceType::wifi, InterfaceType::wiredEthernet, InterfaceType::cellular}),
         "cellular:2,wifi:3,wiredEthernet:12"},
        {"available but unused types are left out",
         path(PathStatus::satisfied, {{"eth0", 2, InterfaceType::wiredEthernet}, {"wlan0", 3, InterfaceType::wifi}},
              {InterfaceType::wiredEthernet}),
         "wiredEthernet:2"},
        {"loopback and other types never count",
         path(PathStatus::satisfied, {{"lo", 1, InterfaceType::loopback}, {"tun0", 9, InterfaceType::other}},
              {InterfaceType::loopback, InterfaceType::other}),
         ""},
        {"unsatisfied is empty",
         path(PathStatus::unsatisfied, {{"wlan0", 14, InterfaceType::wifi}}, {InterfaceType::wifi}), ""},
        {"requires connection is empty",
         path(PathStatus::requiresConnection, {{"wlan0", 14, InterfaceType::wifi}}, {InterfaceType::wifi}), ""},
    };
    // The case name goes into the failure message, because all cases share one loop.
    for (const auto& c : cases) EXPECT_EQ(carrack::interfaceSignature(c.path), c.expected) << c.name;
}

}  // namespace
