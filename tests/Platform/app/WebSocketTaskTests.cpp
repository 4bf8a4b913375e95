// The WebSocket task against a QWebSocketServer on 127.0.0.1: opening, queued messages of both
// kinds, close codes, cancellation of the socket and of a single read, time-outs of the opening
// on virtual time, and failure codes.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Platform/app/VirtualSleepScheduler.h"
#include "Platform/app/WebSocketTask.h"
#include "Platform/core/Errors.h"
#include "tests/Platform/app/AppTestSupport.h"
#include "tests/Platform/app/LocalHttpServer.h"

using namespace std::chrono_literals;

namespace kelvo {
namespace {

// Records what clients send and how they close; the test speaks through `peers`.
struct EchoServer {
    // Listening on port 0 lets the system pick a free loopback port, which url() reads back. Each
    // accepted peer is parented to the server, so it dies with the server. It also gets handlers
    // that record its text messages and, on disconnect, its close code.
    EchoServer() : server(QStringLiteral("test"), QWebSocketServer::NonSecureMode) {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QWebSocketServer::newConnection, &server, [this] {
            while (auto* peer = server.nextPendingConnection()) {
                peer->setParent(&server);
                peers.push_back(peer);
                requestTargets.push_back(
                    peer->requestUrl().toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority).toStdString());
                QObject::connect(peer, &QWebSocket::textMessageReceived, peer,
                                 [this](const QString& text) { received.push_back(text.toStdString()); });
                QObject::connect(peer, &QWebSocket::disconnected, peer, [this, peer] {
                    // The close code is read before deleteLater, while the peer object still
                    // exists.
                    closeCodes.push_back(static_cast<int>(peer->closeCode()));
                    peer->deleteLater();
                });
            }
        });
    }
    std::string url(const std::string& pathAndQuery) const {
        return "ws://127.0.0.1:" + std::to_string(server.serverPort()) + pathAndQuery;
    }

    std::vector<QWebSocket*> peers;
    std::vector<std::string> requestTargets;
    std::vector<std::string> received;
    std::vector<int> closeCodes;
    QWebSocketServer server;  // last: it goes first, while its handlers can still record
};

// Returns 0 when the task did not fail with a PlatformError, so a test can compare against a
// transport code or check for any non-zero code.
long transportCodeOf(QCoro::Task<WebSocketMessage>& task) {
    auto error = test::errorOf<PlatformError>(task);
    return error ? error->code() : 0;
}

// Each test gets a fresh virtual-time scheduler and its own server on a new port.
class WebSocketTaskTest : public ::testing::Test {
protected:
    VirtualSleepScheduler scheduler;
    EchoServer server;
};

TEST_F(WebSocketTaskTest, SendsAndReceivesMessagesInOrderWithTheirKinds) {
    // The first send opens the connection; the test expects the socket to be open once that send
    // has completed.
    WebSocketTask socket(server.url("/live?ticket=00ff"), scheduler);
    test::await(socket.send(R"({"action":"subscribe"})", {}));
    EXPECT_TRUE(socket.isOpen());
    // The server side is served by the event loop, so the test spins until the message lands
    // instead of checking at once.
    ASSERT_TRUE(test::spinUntil([&] { return server.received.size() == 1; }));
    EXPECT_EQ(server.received[0], R"({"action":"subscribe"})");
    EXPECT_EQ(server.requestTargets[0], "/live?ticket=00ff");

    // Two messages arrive before anyone reads: they wait, oldest first.
    server.peers[0]->sendTextMessage(QStringLiteral("{\"type\":\"session\",\"n\":1}"));
    // A binary frame with the same text must come back marked Binary, distinct from the text frame
    // before it.
    server.peers[0]->sendBinaryMessage(QByteArray("{\"type\":\"session\",\"n\":2}"));
    auto first = test::await(socket.receive({}));
    auto second = test::await(socket.receive({}));
    EXPECT_EQ(first, (WebSocketMessage{WebSocketMessage::Kind::Text, toBytes("{\"type\":\"session\",\"n\":1}")}));
    EXPECT_EQ(second, (WebSocketMessage{WebSocketMessage::Kind::Binary, toBytes("{\"type\":\"session\",\"n\":2}")}));
}

TEST_F(WebSocketTaskTest, RefusesUrlsItCannotSendAsWritten) {
    // Both URLs are refused at construction, before any connection: an escaped target the task
    // will not send unchanged, and a scheme other than ws.
    EXPECT_THROW(WebSocketTask(server.url("/live?ticket=%7e"), scheduler), std::invalid_argument);
    EXPECT_THROW(WebSocketTask("https://127.0.0.1/live", scheduler), std::invalid_argument);
    // Each of these targets must reach the server byte for byte: an escaped slash, a dot-dot
    // segment and a bare root.
    for (std::string target : {"/stage/live?ticket=A%2Fb", "/a/../live", "/"}) {
        WebSocketTask socket(server.url(target), scheduler);
        test::await(socket.send("hello", {}));
        EXPECT_EQ(server.requestTargets.back(), target);
    }
}

TEST_F(WebSocketTaskTest, CancelClosesWithTheCodeAndFailsPendingAndLaterCalls) {
    WebSocketTask socket(server.url("/live"), scheduler);
    test::await(socket.send("hello", {}));
    auto pending = socket.receive({});
    // goingAway is the close code the server is expected to see below, 1001.
    socket.cancel(WebSocketTask::goingAway);
    EXPECT_FALSE(pending.isReady());  // waiters resume from the event loop, not inside cancel()
    // The read fails with the transport cancelled code, not a CancellationError, because the
    // socket was cancelled rather than the read's token.
    EXPECT_EQ(transportCodeOf(pending), transport::cancelled);
    ASSERT_TRUE(test::spinUntil([&] { return server.closeCodes.size() == 1; }));
    EXPECT_EQ(server.closeCodes[0], 1001);
    // Once cancelled, new calls fail with the same code instead of opening a new connection.
    auto later = socket.send("again", {});
    EXPECT_EQ(test::errorOf<PlatformError>(later)->code(), transport::cancelled);
}

TEST_F(WebSocketTaskTest, PeerCloseDeliversQueuedMessagesThenFails) {
    WebSocketTask socket(server.url("/live"), scheduler);
    test::await(socket.send("hello", {}));
    server.peers[0]->sendTextMessage(QStringLiteral("last"));
    server.peers[0]->close(QWebSocketProtocol::CloseCodeNormal);
    // A message sent just before the close must stay queued after the socket reports itself
    // closed.
    ASSERT_TRUE(test::spinUntil([&] { return !socket.isOpen(); }));
    EXPECT_EQ(toString(test::await(socket.receive({})).data), "last");
    auto after = socket.receive({});
    // Once the queue is drained, reads fail with networkConnectionLost, and the peer's close code
    // stays readable afterwards.
    EXPECT_EQ(transportCodeOf(after), transport::networkConnectionLost);
    EXPECT_EQ(socket.peerCloseCode(), 1000);
}

TEST_F(WebSocketTaskTest, CancelledReadLeavesTheSocketAndItsMessagesAlone) {
    WebSocketTask socket(server.url("/live"), scheduler);
    test::await(socket.send("hello", {}));
    // Cancelling a read's own token fails only that read. The socket stays open, and a message
    // arriving later goes to the next read, not to the cancelled one.
    CancellationToken token;
    auto read = socket.receive(token);
    token.cancel();
    EXPECT_TRUE(test::errorOf<CancellationError>(read).has_value());
    EXPECT_TRUE(socket.isOpen());
    server.peers[0]->sendTextMessage(QStringLiteral("kept"));
    EXPECT_EQ(toString(test::await(socket.receive({})).data), "kept");
}

TEST_F(WebSocketTaskTest, DestroyingTheTaskClosesTheConnection) {
    {
        // Leaving the scope destroys the task, which must close with the same 1001 code as
        // cancel(goingAway).
        WebSocketTask socket(server.url("/live"), scheduler);
        test::await(socket.send("hello", {}));
    }
    ASSERT_TRUE(test::spinUntil([&] { return server.closeCodes.size() == 1; }));
    EXPECT_EQ(server.closeCodes[0], 1001);
}

TEST_F(WebSocketTaskTest, OpeningThatHearsNothingTimesOutOnTheInjectedClock) {
    QTcpServer silent;  // accepts, never answers the handshake
    silent.listen(QHostAddress::LocalHost, 0);
    // The 60s opening time-out runs on the scheduler's virtual time, so 59s of advance must not
    // fire it and the final second must.
    WebSocketTask socket("ws://127.0.0.1:" + std::to_string(silent.serverPort()) + "/live", scheduler, 60s);
    auto send = socket.send("hello", {});
    // Waiting for the accepted connection means the opening is stuck in the handshake before
    // virtual time starts moving.
    ASSERT_TRUE(test::spinUntil([&] { return silent.hasPendingConnections(); }));
    scheduler.advance(59s);
    EXPECT_FALSE(send.isReady());
    scheduler.advance(1s);
    EXPECT_EQ(test::errorOf<PlatformError>(send)->code(), transport::timedOut);
}

TEST_F(WebSocketTaskTest, SendWaitingForTheOpeningEndsWithItsToken) {
    QTcpServer silent;
    silent.listen(QHostAddress::LocalHost, 0);
    // No time-out is given here, so the token alone has to end the send while the opening never
    // completes.
    WebSocketTask socket("ws://127.0.0.1:" + std::to_string(silent.serverPort()) + "/live", scheduler);
    CancellationToken token;
    auto send = socket.send("hello", token);
    token.cancel();
    EXPECT_TRUE(test::errorOf<CancellationError>(send).has_value());
}

TEST_F(WebSocketTaskTest, OpeningFailuresCarryThePlatformCodes) {
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    auto port = closed.serverPort();
    // Closing the listener frees the port, so connecting there is refused and reported as
    // cannotConnectToHost.
    closed.close();
    WebSocketTask refused("ws://127.0.0.1:" + std::to_string(port) + "/", scheduler);
    auto read = refused.receive({});
    EXPECT_EQ(transportCodeOf(read), transport::cannotConnectToHost);

    // An HTTP server that refuses the upgrade.
    test::LocalHttpServer http([](auto& r) { test::LocalHttpServer::reply(r.socket, 404, "no"); });
    WebSocketTask rejected("ws://127.0.0.1:" + std::to_string(http.port()) + "/", scheduler);
    auto rejectedRead = rejected.receive({});
    EXPECT_EQ(transportCodeOf(rejectedRead), transport::badServerResponse);
}

TEST_F(WebSocketTaskTest, OversizedMessageFailsTheConnection) {
    WebSocketTask socket(server.url("/live"), scheduler);
    test::await(socket.send("hello", {}));
    // One byte over the limit; the test only requires that the read fails with some non-zero
    // platform code.
    server.peers[0]->sendBinaryMessage(QByteArray(WebSocketTask::maxMessageBytes + 1, 'x'));
    auto read = socket.receive({});
    EXPECT_NE(transportCodeOf(read), 0);
}

}  // namespace
}  // namespace kelvo
