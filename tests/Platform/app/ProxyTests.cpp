// The system proxy settings reach both the HTTP layer and the WebSocket task: a local proxy on
// 127.0.0.1 set in http_proxy and https_proxy sees plain requests in absolute form and CONNECT
// tunnels, and no_proxy keeps local addresses direct. Runs in a process of its own because the
// proxy settings are process-wide.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <memory>
#include <string>
#include <vector>

#include "Platform/app/HttpClient.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "Platform/app/WebSocketTask.h"
#include "Platform/core/Errors.h"
#include "tests/Platform/app/AppTestSupport.h"
#include "tests/Platform/app/LocalHttpServer.h"

namespace kelvo {
namespace {

// Answers absolute-form requests itself and tunnels CONNECT to `tunnelPort` on 127.0.0.1,
// whatever host was asked for (as the project's test proxy does).
class LocalProxy {
public:
    // Listens on a loopback port the system picks, and drains every pending connection in a loop,
    // since one newConnection signal can stand for several queued clients.
    LocalProxy() {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (auto* client = server_.nextPendingConnection()) serve(client);
        });
    }
    // Port 0 was asked for in the constructor, so serverPort() is the port actually bound; the
    // fixture writes this URL into http_proxy and https_proxy.
    std::string address() const { return "http://127.0.0.1:" + std::to_string(server_.serverPort()); }

    // The first line of each complete request head, in arrival order; tests read absolute-form
    // targets and CONNECT authorities from here.
    std::vector<std::string> requestLines;
    // While this stays 0, an accepted CONNECT is hung up at once, which is how the HTTPS and
    // secure WebSocket tests get their failures.
    quint16 tunnelPort = 0;
    // When set, every CONNECT is answered with these bytes (the connection stays open).
    QByteArray connectRefusal;

private:
    // Each client gets its own buffer, shared with the lambda, that fills across readyRead calls
    // until a blank line ends the head. A plain request then gets a fixed 200 "proxied" reply; a
    // CONNECT gets the refusal bytes or becomes a byte pipe to tunnelPort.
    void serve(QTcpSocket* client) {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(client, &QTcpSocket::readyRead, client, [this, client, buffer] {
            // Once the connection is a tunnel this handler stands aside, and the pipe handlers
            // added on connect move the bytes instead.
            if (client->property("tunnel").toBool()) return;
            *buffer += client->readAll();
            auto end = buffer->indexOf("\r\n\r\n");
            // A partial head records nothing; the next readyRead appends to the buffer and tries
            // again.
            if (end < 0) return;
            // Everything before the first CRLF, e.g. "CONNECT host:443 HTTP/1.1".
            auto line = buffer->left(buffer->indexOf("\r\n")).toStdString();
            requestLines.push_back(line);
            // rfind at position 0 is a prefix test, so any line not starting with "CONNECT "
            // counts as an absolute-form request.
            if (line.rfind("CONNECT ", 0) != 0) {
                test::LocalHttpServer::reply(client, 200, "proxied");
                return;
            }
            if (!connectRefusal.isEmpty()) {
                // The connection is left open after the answer, so the client must judge the
                // CONNECT by the answer alone and not by a hang-up.
                client->write(connectRefusal);
                return;
            }
            // Set before the upstream connects, so bytes arriving meanwhile are not parsed again
            // as a new request head.
            client->setProperty("tunnel", true);
            auto* upstream = new QTcpSocket(client);
            // Bytes that came after the CONNECT head in the same read, kept to forward once the
            // upstream is up so their order is preserved.
            auto rest = buffer->mid(end + 4);
            QObject::connect(upstream, &QTcpSocket::connected, client, [client, upstream, rest] {
                client->write("HTTP/1.1 200 Connection established\r\n\r\n");
                if (!rest.isEmpty()) upstream->write(rest);
                QObject::connect(client, &QTcpSocket::readyRead, upstream,
                                 [client, upstream] { upstream->write(client->readAll()); });
                QObject::connect(upstream, &QTcpSocket::readyRead, client,
                                 [client, upstream] { client->write(upstream->readAll()); });
                // Client bytes that arrived while the upstream was connecting raised no readyRead
                // on the pipe handler, so they are flushed here.
                if (client->bytesAvailable()) upstream->write(client->readAll());
            });
            // An upstream that closes or fails hangs up the client as well, so the client sees the
            // tunnel end.
            QObject::connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
            QObject::connect(upstream, &QTcpSocket::errorOccurred, client, [client] { client->disconnectFromHost(); });
            if (tunnelPort == 0)
                client->disconnectFromHost();
            else
                upstream->connectToHost(QHostAddress::LocalHost, tunnelPort);
        });
    }

    QTcpServer server_;
};

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("http_proxy", QByteArray::fromStdString(proxy.address()));
        qputenv("https_proxy", QByteArray::fromStdString(proxy.address()));
        // Loopback addresses stay off the proxy, which the last test checks with a direct server.
        qputenv("no_proxy", "localhost,127.0.0.1");
    }
    void TearDown() override {
        // Unset after each test so later tests in this process start without proxy settings.
        for (const char* name : {"http_proxy", "https_proxy", "no_proxy"}) qunsetenv(name);
    }

    // Members are built in declaration order: the scheduler exists before the client that takes
    // it, and the proxy's port is known before SetUp reads address().
    LocalProxy proxy;
    VirtualSleepScheduler scheduler;
    HttpClient client{scheduler};
};

TEST_F(ProxyTest, HttpGoesThroughTheProxyWithTheExactTarget) {
    HttpRequest request;
    // The host is never resolved: the proxy answers itself, and the escaped %2F must reach it
    // unchanged.
    request.url = "http://backend.example.test/session/ABC/credentials?x=%2F1";
    auto response = test::await(client.send(request, {}));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(toString(response.body), "proxied");
    ASSERT_EQ(proxy.requestLines.size(), 1u);
    EXPECT_EQ(proxy.requestLines[0], "GET http://backend.example.test/session/ABC/credentials?x=%2F1 HTTP/1.1");
}

// tunnelPort stays 0 here, so the proxy drops the tunnel right after reading the CONNECT and the
// request fails.
TEST_F(ProxyTest, HttpsAsksTheProxyForATunnel) {
    HttpRequest request;
    request.url = "https://abc123.execute-api.us-west-2.amazonaws.com/session";
    auto task = client.send(request, {});
    EXPECT_TRUE(test::errorOf<PlatformError>(task).has_value());  // the proxy refuses the tunnel
    // Qt may ask again after the refusal; every ask is the tunnel to the real host.
    ASSERT_FALSE(proxy.requestLines.empty());
    // The URL names no port, so every CONNECT must carry the default HTTPS port 443.
    for (const auto& line : proxy.requestLines)
        EXPECT_EQ(line.rfind("CONNECT abc123.execute-api.us-west-2.amazonaws.com:443 HTTP/1.1", 0), 0u) << line;
}

// The proxy's answer to CONNECT is not the server's reply, whatever its status: the request fails
// as a transport failure, also when the proxy asks for credentials (Qt tells only that refusal
// apart; any other reads as a lost connection).
TEST_F(ProxyTest, ATunnelTheProxyRefusesIsATransportFailure) {
    // A label, the exact bytes the proxy answers CONNECT with, and the transport code the request
    // must end with.
    struct Case {
        const char* name;
        QByteArray answer;
        long code;
    };
    const Case cases[] = {
        {"407 with a challenge",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
         "Content-Length: 9\r\n\r\nSign in.\n",
         transport::cannotConnectToHost},
        {"407 without a challenge", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
         transport::networkConnectionLost},
        {"400", "HTTP/1.1 400 Bad Request\r\nContent-Length: 4\r\n\r\nNo.\n", transport::networkConnectionLost},
        {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", transport::networkConnectionLost},
        {"502", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", transport::networkConnectionLost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One proxy serves every case; only its answer changes between iterations.
        proxy.connectRefusal = c.answer;
        HttpRequest request;
        request.url = "https://abc123.execute-api.us-west-2.amazonaws.com/pairing/window";
        auto task = client.send(request, {});
        auto error = test::errorOf<PlatformError>(task);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->domain(), PlatformError::Domain::Transport);
        EXPECT_EQ(error->code(), c.code);
    }
}

TEST_F(ProxyTest, WebSocketTunnelsThroughTheProxy) {
    // A real WebSocket server on loopback sits behind the tunnel; the ws URL names a host never
    // resolved, so any message it gets came through the CONNECT.
    QWebSocketServer server(QStringLiteral("test"), QWebSocketServer::NonSecureMode);
    server.listen(QHostAddress::LocalHost, 0);
    std::vector<std::string> received;
    QObject::connect(&server, &QWebSocketServer::newConnection, &server, [&] {
        auto* peer = server.nextPendingConnection();
        peer->setParent(&server);
        // Records each text and answers "pong", which checks both directions of the tunnel.
        QObject::connect(peer, &QWebSocket::textMessageReceived, peer, [&received, peer](const QString& text) {
            received.push_back(text.toStdString());
            peer->sendTextMessage(QStringLiteral("pong"));
        });
    });
    proxy.tunnelPort = server.serverPort();
    WebSocketTask socket("ws://events.example.test:8080/live?ticket=ab", scheduler);
    test::await(socket.send("ping", {}));
    EXPECT_EQ(toString(test::await(socket.receive({})).data), "pong");
    EXPECT_EQ(received, std::vector<std::string>{"ping"});
    // Exactly one request line: the upgrade request travels inside the tunnel, not as an
    // absolute-form request to the proxy.
    ASSERT_EQ(proxy.requestLines.size(), 1u);
    EXPECT_EQ(proxy.requestLines[0].rfind("CONNECT events.example.test:8080 HTTP/1.1", 0), 0u);
}

TEST_F(ProxyTest, SecureWebSocketAsksTheProxyForATunnelToPort443) {
    WebSocketTask socket("wss://abc123.execute-api.us-west-2.amazonaws.com/live?ticket=ab", scheduler);
    auto read = socket.receive({});
    EXPECT_TRUE(test::errorOf<PlatformError>(read).has_value());  // the proxy refuses the tunnel
    ASSERT_FALSE(proxy.requestLines.empty());
    // A wss URL without a port is tunnelled to 443.
    EXPECT_EQ(proxy.requestLines[0].rfind("CONNECT abc123.execute-api.us-west-2.amazonaws.com:443 HTTP/1.1", 0), 0u);
}

TEST_F(ProxyTest, NoProxyAddressesGoDirect) {
    test::LocalHttpServer direct([](auto& r) { test::LocalHttpServer::reply(r.socket, 204, ""); });
    HttpRequest request;
    request.url = direct.url("/direct");
    EXPECT_EQ(test::await(client.send(request, {})).status, 204);
    EXPECT_TRUE(proxy.requestLines.empty());
    EXPECT_EQ(direct.requests.size(), 1u);
}

}  // namespace
}  // namespace kelvo
