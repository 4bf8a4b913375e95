// The check that the tunnel service can carry this build's tunnels, against the service's socket:
// missing, not running, another version, refused and garbage-answering services, and a check
// that passed once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <QLocalServer>
#include <QLocalSocket>

#include "KelvoMac/connection/MacSystemExtension.h"
#include "Platform/core/Bundle.h"
#include "tests/KelvoMac/connection/TunnelTestSupport.h"

namespace kelvo::connectiontest {
namespace {

constexpr const char* identifier = InProcessTunnelService::identifier;

class MacSystemExtensionTest : public ::testing::Test {
protected:
    std::string activate(MacSystemExtension& extension) {
        Watched<void> watched(extension.activate(identifier));
        // Real time for the socket first; virtual time moves only for a peer that stays silent.
        test::spinUntil([&] { return watched.finished(); }, 0.5);
        if (!watched.finished() && !test::spinUntil([&] {
                scheduler.advanceToNextTimer();
                return watched.finished();
            }))
            return "<hang>";
        try {
            watched.get();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<activated>";
    }
    Bundle bundle{"org.brindlevpn.BrindleVPN", "1.0.0", "1", {}};
    VirtualSleepScheduler scheduler;
    InProcessTunnelService service;
};

TEST_F(MacSystemExtensionTest, TellsTheUserWhatTheServiceNeeds) {
    MacSystemExtension missing(service.socket(), bundle, scheduler);
    EXPECT_EQ(activate(missing), MacSystemExtension::approvalMessage);
    EXPECT_FALSE(missing.activated());

    // A socket file nobody listens on: the service is installed but stopped.
    std::filesystem::create_directories(service.socket().parent_path());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    service.socket().native().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    EXPECT_EQ(activate(missing), MacSystemExtension::notRunningMessage);
    std::filesystem::remove(service.socket());

    service.start("0.9.0", "1");
    EXPECT_EQ(activate(missing), MacSystemExtension::otherVersionMessage);
    EXPECT_FALSE(missing.activated());
}

TEST_F(MacSystemExtensionTest, OnePassedCheckServesTheRunAndOverlappingCallsShareOneCheck) {
    service.start();
    MacSystemExtension extension(service.socket(), bundle, scheduler);
    Watched<void> first(extension.activate(identifier));
    Watched<void> second(extension.activate(identifier));
    EXPECT_TRUE(extension.pending());
    ASSERT_TRUE(test::spinUntil([&] { return first.finished() && second.finished(); }));
    first.get();
    second.get();
    EXPECT_TRUE(extension.activated());
    service.close();
    EXPECT_EQ(activate(extension), "<activated>");  // no further check in this run
}

TEST_F(MacSystemExtensionTest, APeerThatAnswersGarbageOrNothingFailsWithoutHanging) {
    std::filesystem::create_directories(service.socket().parent_path());
    QLocalServer peer;
    ASSERT_TRUE(peer.listen(QString::fromStdString(service.socket().string())));
    bool garbage = true;
    QObject::connect(&peer, &QLocalServer::newConnection, [&] {
        auto* socket = peer.nextPendingConnection();
        if (garbage) socket->write("HTTP/1.1 200 OK\r\n\r\n{}\n");
    });
    MacSystemExtension extension(service.socket(), bundle, scheduler);
    EXPECT_EQ(activate(extension), "The tunnel service sent a reply that could not be read.");
    garbage = false;
    EXPECT_EQ(activate(extension), "The tunnel service did not answer in time.");
    EXPECT_FALSE(extension.activated());
}

}  // namespace
}  // namespace kelvo::connectiontest
