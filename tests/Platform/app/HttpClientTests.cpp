// The HTTP layer against scripted servers on 127.0.0.1: exact request targets, redirects left
// alone, statuses that are not errors, byte limits, streamed bodies, inactivity time-outs on
// virtual time, cancellation that leaves nothing running, and transport failure codes.
#include <gtest/gtest.h>

#include <QEvent>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Platform/app/HttpClient.h"
#include "Platform/app/NetworkAccess.h"
#include "Platform/app/TaskHandle.h"
#include "Platform/app/TransportError.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "Platform/core/Errors.h"
#include "tests/Platform/app/AppTestSupport.h"
#include "tests/Platform/app/LocalHttpServer.h"

using namespace std::chrono_literals;

namespace kelvo {
namespace {

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"})
            qunsetenv(name);
    }

    // Replies still alive on the shared manager once deferred deletions have run.
    static int liveReplies() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return static_cast<int>(NetworkAccess::shared().findChildren<QNetworkReply*>().size());
    }

    static HttpRequest get(std::string url) {
        HttpRequest request;
        request.url = std::move(url);
        return request;
    }

    VirtualSleepScheduler scheduler;
    HttpClient client{scheduler};
};

TEST_F(HttpClientTest, SendsTheRequestTargetExactlyAsWritten) {
    test::LocalHttpServer server([](auto& r) { test::LocalHttpServer::reply(r.socket, 200, "ok"); });
    struct Case {
        std::string written;
        std::string onTheWire;
    };
    const Case cases[] = {
        {"/session", "/session"},
        {"/session/2B7E1516-28ae-4d2a-a6d2-abf7158809cf/credentials",
         "/session/2B7E1516-28ae-4d2a-a6d2-abf7158809cf/credentials"},
        {"/api/window?x=1&y=a%20b", "/api/window?x=1&y=a%20b"},
        {"/p?q=%2F%3F%26%3D%2B&r=a+b", "/p?q=%2F%3F%26%3D%2B&r=a+b"},
        {"/a%2Fb/c", "/a%2Fb/c"},
        {"/p?b=%E2%82%AC", "/p?b=%E2%82%AC"},
        {"?only=query", "/?only=query"},
        {"", "/"},
        {"/ws?ticket=0123456789abcdefABCDEF", "/ws?ticket=0123456789abcdefABCDEF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        auto before = server.requests.size();
        auto response = test::await(client.send(get(server.url(c.written)), {}));
        EXPECT_EQ(response.status, 200);
        ASSERT_EQ(server.requests.size(), before + 1);
        EXPECT_EQ(server.requests.back().target, c.onTheWire);
    }
}

TEST_F(HttpClientTest, RefusesAUrlQtWouldRewriteAndSendsNothing) {
    test::LocalHttpServer server([](auto& r) { test::LocalHttpServer::reply(r.socket, 200, "ok"); });
    // Qt would resolve dot segments, decode escaped unreserved characters and upper-case hex
    // digits: what was signed would not be what is sent.
    for (std::string written : {"/a/../b", "/a/./b", "/p?x=%7e", "/p?x=%41", "/p?b=%e2%82%ac"}) {
        SCOPED_TRACE(written);
        auto task = client.send(get(server.url(written)), {});
        EXPECT_TRUE(test::errorOf<std::invalid_argument>(task).has_value());
    }
    // These look odd but go out unchanged.
    for (std::string written : {"/a//b", "/p?", "/p?a=1&a=2&&"}) {
        SCOPED_TRACE(written);
        test::await(client.send(get(server.url(written)), {}));
        EXPECT_EQ(server.requests.back().target, written);
    }
    EXPECT_EQ(server.requests.size(), 3u);
    auto relative = client.send(get("/session"), {});
    EXPECT_TRUE(test::errorOf<std::invalid_argument>(relative).has_value());

    // A header that would smuggle another header in (say a session id a server handed out).
    for (HttpHeader header : {HttpHeader{"Mcp-Session-Id", "abc\r\nX-Evil: 1"}, HttpHeader{"Bad\nName", "v"},
                              HttpHeader{"A:B", "v"}, HttpHeader{"", "v"}}) {
        auto request = get(server.url("/mcp"));
        request.headers = {header};
        auto task = client.send(request, {});
        EXPECT_TRUE(test::errorOf<std::invalid_argument>(task).has_value());
    }
    EXPECT_EQ(server.requests.size(), 3u);
}

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReturnsStatusesAsReplies) {
    test::LocalHttpServer server([](auto& r) {
        if (r.target == "/created")
            test::LocalHttpServer::reply(r.socket, 201, "{\"id\":1}", {{"apigw-requestid", "abc"}});
        else if (r.target == "/missing")
            test::LocalHttpServer::reply(r.socket, 404, "{\"message\":\"gone\"}");
        else if (r.target == "/again")
            test::LocalHttpServer::reply(r.socket, 307, "{\"message\":\"elsewhere\"}", {{"Location", "/created"}});
        else
            test::LocalHttpServer::reply(r.socket, 302, "", {{"Location", "/elsewhere"}});
    });
    HttpRequest post;
    post.method = "POST";
    post.url = server.url("/created");
    post.headers = {{"Idempotency-Key", "key-1"}, {"Content-Type", "application/json"}, {"Authorization", "Kelvo x"}};
    post.body = toBytes("{\"region\":\"us-west-2\"}");
    auto created = test::await(client.send(post, {}));
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(toString(created.body), "{\"id\":1}");
    EXPECT_EQ(created.header("APIGW-RequestId"), "abc");
    EXPECT_EQ(created.header("x-absent"), std::nullopt);
    const auto& received = server.requests.back();
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.header("Idempotency-Key"), "key-1");
    EXPECT_EQ(received.header("Authorization"), "Kelvo x");
    EXPECT_EQ(received.header("Cookie"), "");
    EXPECT_EQ(received.body, "{\"region\":\"us-west-2\"}");

    auto missing = test::await(client.send(get(server.url("/missing")), {}));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(toString(missing.body), "{\"message\":\"gone\"}");

    HttpRequest del = get(server.url("/moved"));
    del.method = "DELETE";
    auto moved = test::await(client.send(del, {}));
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.header("Location"), "/elsewhere");
    EXPECT_EQ(server.requests.back().method, "DELETE");
    EXPECT_EQ(server.requests.size(), 3u);  // the redirect was not followed

    // A redirect that would repeat the body is a reply too.
    post.url = server.url("/again");
    auto again = test::await(client.send(post, {}));
    EXPECT_EQ(again.status, 307);
    EXPECT_EQ(toString(again.body), "{\"message\":\"elsewhere\"}");
    EXPECT_EQ(server.requests.size(), 4u);
}

// Qt turns many statuses into reply errors of its own (400 into a protocol error, 407 into a
// proxy error, ...); whatever the status, a reply that arrived reaches the caller with its body.
// An interim 1xx is no reply: Qt skips a 100 and then sees the connection close, and stops reading
// at any other, so the request fails as a bad response.
TEST_F(HttpClientTest, EveryStatusIsAReplyWithItsBody) {
    test::LocalHttpServer server([](auto& r) {
        const auto status = std::stoi(r.target.substr(r.target.rfind('/') + 1));
        const QByteArray body = r.target.starts_with("/with-body/") ? "{\"message\":\"Refused.\"}" : "";
        std::vector<std::pair<std::string, std::string>> headers{{"Connection", "close"}};
        if (status == 401) headers.emplace_back("WWW-Authenticate", "Basic realm=\"kelvo\"");
        if (status == 407) headers.emplace_back("Proxy-Authenticate", "Basic realm=\"kelvo\"");
        test::LocalHttpServer::reply(r.socket, status, body, headers);
        r.socket->disconnectFromHost();
    });
    auto outcome = [&](const std::string& path) -> std::string {
        auto task = client.send(get(server.url(path)), {});
        try {
            auto response = test::await(task);
            return std::to_string(response.status) + " " + toString(response.body);
        } catch (const PlatformError& e) {
            return "transport " + std::to_string(e.code());
        }
    };
    for (int status = 100; status <= 599; ++status) {
        for (bool withBody : {false, true}) {
            const std::string body = withBody ? "{\"message\":\"Refused.\"}" : "";
            std::string expected;
            if (status == 100)
                expected = "transport " + std::to_string(transport::networkConnectionLost);
            else if (status < 200)
                expected = "transport " + std::to_string(transport::badServerResponse);
            else if (status == 204 || status == 304)
                expected = std::to_string(status) + " ";
            else
                expected = std::to_string(status) + " " + body;
            EXPECT_EQ(outcome((withBody ? "/with-body/" : "/empty/") + std::to_string(status)), expected);
        }
    }
    EXPECT_EQ(liveReplies(), 0);
}

// Qt would answer an authentication challenge itself; nothing here gives it credentials, so a
// challenge of any scheme, from the server (401) or naming a proxy (407), is the reply, and the
// request went out once.
TEST_F(HttpClientTest, AChallengeIsAReplyOfItsOwn) {
    for (std::string scheme : {"Basic realm=\"kelvo\"", "Digest realm=\"kelvo\", nonce=\"abc\", qop=\"auth\"", "Bearer",
                               "NTLM", "Negotiate"}) {
        for (int status : {401, 407}) {
            SCOPED_TRACE(scheme + " " + std::to_string(status));
            test::LocalHttpServer server([&](auto& r) {
                test::LocalHttpServer::reply(r.socket, status, "{\"message\":\"Sign in.\"}",
                                             {{status == 401 ? "WWW-Authenticate" : "Proxy-Authenticate", scheme}});
            });
            auto response = test::await(client.send(get(server.url("/session")), {}));
            EXPECT_EQ(response.status, status);
            EXPECT_EQ(toString(response.body), "{\"message\":\"Sign in.\"}");
            EXPECT_EQ(server.requests.size(), 1u);
        }
    }
}

// The final reply behind an interim 103 never reaches the caller; it must not reach the next
// request either, which goes out on a connection of its own.
TEST_F(HttpClientTest, AReplyBehindAnInterimStatusIsNeverTakenForTheNextOne) {
    test::LocalHttpServer server([](auto& r) {
        if (r.target == "/hints")
            r.socket->write(
                "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
                "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
        else
            test::LocalHttpServer::reply(r.socket, 200, "second");
    });
    auto first = client.send(get(server.url("/hints")), {});
    auto error = test::errorOf<PlatformError>(first);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), transport::badServerResponse);
    auto second = test::await(client.send(get(server.url("/next")), {}));
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(toString(second.body), "second");
    EXPECT_EQ(server.requests.size(), 2u);
    EXPECT_EQ(liveReplies(), 0);
}

TEST_F(HttpClientTest, BodyLimitAcceptsExactlyTheLimit) {
    const QByteArray body(4096, 'x');
    test::LocalHttpServer server([&](auto& r) { test::LocalHttpServer::reply(r.socket, 200, body); });
    EXPECT_EQ(test::await(client.send(get(server.url("/big")), {}, 4096)).body.size(), 4096u);
    auto tooLarge = client.send(get(server.url("/big")), {}, 4095);
    EXPECT_TRUE(test::errorOf<HttpBodyTooLarge>(tooLarge).has_value());
    EXPECT_EQ(liveReplies(), 0);
}

// A reply that streams: head and a first piece now, the rest only when the test says so.
struct StreamingServer {
    test::LocalHttpServer server{[this](auto& r) {
        socket = r.socket;
        r.socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
        piece("data: {\"id\":1}\n\n");
    }};
    QTcpSocket* socket = nullptr;

    void piece(const QByteArray& data) {
        socket->write(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
        socket->flush();
    }
    void end() { socket->write("0\r\n\r\n"); }
};

TEST_F(HttpClientTest, StreamDeliversPiecesBeforeTheReplyEndsAndAbortsWhenDropped) {
    StreamingServer s;
    auto stream = test::await(client.open(get(s.server.url("/mcp")), {}));
    EXPECT_EQ(stream->status(), 200);
    EXPECT_EQ(stream->head().header("content-type"), "text/event-stream");
    auto first = test::await(stream->read({}));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(toString(*first), "data: {\"id\":1}\n\n");
    // The caller has what it wanted: dropping the stream closes the connection.
    stream.reset();
    ASSERT_TRUE(test::spinUntil([&] { return s.server.connectionsClosed == 1; }));
    EXPECT_EQ(liveReplies(), 0);
}

TEST_F(HttpClientTest, InactivityTimeOutCountsSilenceNotTheWholeReply) {
    StreamingServer s;
    auto request = get(s.server.url("/slow"));
    request.timeout = 60s;
    auto stream = test::await(client.open(request, {}));
    ASSERT_TRUE(test::await(stream->read({})).has_value());
    // Pieces 50 s apart keep the reply alive well past 60 s in all.
    for (int i = 0; i < 3; ++i) {
        auto next = stream->read({});
        scheduler.advance(50s);
        EXPECT_FALSE(next.isReady());
        s.piece("data: more\n\n");
        ASSERT_TRUE(test::spinUntil([&] { return next.isReady(); }));
        EXPECT_EQ(toString(*test::await(next)), "data: more\n\n");
    }
    // Then silence: 59 s pass, the 60th fails the read.
    auto silent = stream->read({});
    scheduler.advance(59s);
    EXPECT_FALSE(silent.isReady());
    scheduler.advance(1s);
    ASSERT_TRUE(test::spinUntil([&] { return silent.isReady(); }));
    auto error = test::errorOf<PlatformError>(silent);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), PlatformError::Domain::Transport);
    EXPECT_EQ(error->code(), transport::timedOut);
    ASSERT_TRUE(test::spinUntil([&] { return s.server.connectionsClosed == 1; }));
}

TEST_F(HttpClientTest, ServerThatNeverAnswersTimesOut) {
    test::LocalHttpServer server;  // reads requests, answers nothing
    auto request = get(server.url("/session"));
    request.timeout = 20s;
    auto task = client.send(request, {});
    ASSERT_TRUE(test::spinUntil([&] { return server.requests.size() == 1; }));
    scheduler.advance(19s);
    EXPECT_FALSE(task.isReady());
    scheduler.advance(1s);
    auto error = test::errorOf<PlatformError>(task);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), transport::timedOut);
    ASSERT_TRUE(test::spinUntil([&] { return server.connectionsClosed == 1; }));
    EXPECT_EQ(liveReplies(), 0);
}

TEST_F(HttpClientTest, CancellationAbortsTheRequestAtEveryWait) {
    // While waiting for the head.
    {
        test::LocalHttpServer server;
        CancellationToken token;
        auto task = client.send(get(server.url("/session")), token);
        ASSERT_TRUE(test::spinUntil([&] { return server.requests.size() == 1; }));
        token.cancel();
        EXPECT_TRUE(test::errorOf<CancellationError>(task).has_value());
        ASSERT_TRUE(test::spinUntil([&] { return server.connectionsClosed == 1; }));
    }
    // While reading the body.
    {
        StreamingServer s;
        CancellationToken token;
        auto stream = test::await(client.open(get(s.server.url("/mcp")), token));
        ASSERT_TRUE(test::await(stream->read(token)).has_value());
        auto pending = stream->read(token);
        token.cancel();
        EXPECT_TRUE(test::errorOf<CancellationError>(pending).has_value());
        ASSERT_TRUE(test::spinUntil([&] { return s.server.connectionsClosed == 1; }));
        // A later read with a fresh token learns that the transfer was cancelled.
        auto later = stream->read({});
        auto error = test::errorOf<PlatformError>(later);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code(), transport::cancelled);
    }
    // Before anything is sent.
    {
        test::LocalHttpServer server;
        CancellationToken token;
        token.cancel();
        auto task = client.send(get(server.url("/session")), token);
        EXPECT_TRUE(test::errorOf<CancellationError>(task).has_value());
        test::spinUntil([] { return false; }, 0.05);
        EXPECT_EQ(server.connectionsOpened, 0);
    }
    EXPECT_EQ(liveReplies(), 0);
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

TEST_F(HttpClientTest, TransportFailuresCarryThePlatformCodes) {
    // A port nobody listens on.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    auto closedPort = closed.serverPort();
    closed.close();
    auto refused = client.send(get("http://127.0.0.1:" + std::to_string(closedPort) + "/"), {});
    EXPECT_EQ(test::errorOf<PlatformError>(refused)->code(), transport::cannotConnectToHost);

    // A server that hangs up after the request.
    test::LocalHttpServer hangUp([](auto& r) { r.socket->disconnectFromHost(); });
    auto lost = client.send(get(hangUp.url("/")), {});
    EXPECT_EQ(test::errorOf<PlatformError>(lost)->code(), transport::networkConnectionLost);

    // Replies whose body is cut short, by a close or a reset: a status alone is no reply.
    for (int status : {200, 400}) {
        for (bool reset : {false, true}) {
            SCOPED_TRACE(std::to_string(status) + (reset ? " reset" : " closed"));
            test::LocalHttpServer cut([&](auto& r) {
                r.socket->write("HTTP/1.1 " + QByteArray::number(status) +
                                " Status\r\nContent-Length: 40\r\n\r\n{\"message\":");
                r.socket->flush();
                if (reset)
                    r.socket->abort();
                else
                    r.socket->disconnectFromHost();
            });
            auto cutShort = client.send(get(cut.url("/")), {});
            auto error = test::errorOf<PlatformError>(cutShort);
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->code(), transport::networkConnectionLost);
        }
    }

    // A server that answers something that is not HTTP: Qt drops such a connection itself.
    test::LocalHttpServer garbage([](auto& r) {
        r.socket->write("SSH-2.0-OpenSSH\r\n\r\n");
        r.socket->disconnectFromHost();
    });
    auto bad = client.send(get(garbage.url("/")), {});
    EXPECT_EQ(test::errorOf<PlatformError>(bad)->code(), transport::networkConnectionLost);

    // TLS to a server that does not speak it.
    QTcpServer plain;
    plain.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&plain, &QTcpServer::newConnection, &plain, [&] {
        auto* socket = plain.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            socket->readAll();
            socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
            socket->disconnectFromHost();
        });
    });
    auto insecure = client.send(get("https://127.0.0.1:" + std::to_string(plain.serverPort()) + "/"), {});
    EXPECT_EQ(test::errorOf<PlatformError>(insecure)->code(), transport::secureConnectionFailed);
    EXPECT_EQ(liveReplies(), 0);
}

// A request may already have acted when the connection drops before the reply (and a signed one
// carries a nonce the server will not accept twice), so it is never sent again behind the
// caller's back: the server sees it once and the caller gets the transport error.
TEST_F(HttpClientTest, AConnectionDroppedBeforeTheReplyIsNeverSentAgain) {
    struct Case {
        std::string method;
        std::optional<std::string> body;
        bool reset;  // RST instead of an orderly close
    };
    const Case cases[] = {
        {"GET", std::nullopt, false},
        {"POST", "{\"region\":\"us-west-2\"}", false},
        {"PUT", "{\"fast\":true}", false},
        {"DELETE", std::nullopt, false},
        {"POST", std::string(), false},
        {"GET", std::nullopt, true},
        {"POST", "{\"a\":1}", true},
        {"DELETE", std::nullopt, true},
        {"POST", std::string(70'000, 'x'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + (c.reset ? " reset" : " closed") + " body " +
                     std::to_string(c.body ? c.body->size() : 0));
        test::LocalHttpServer server([&](auto& r) {
            if (c.reset)
                r.socket->abort();
            else
                r.socket->disconnectFromHost();
        });
        auto request = get(server.url("/session"));
        request.method = c.method;
        if (c.body) request.body = toBytes(*c.body);
        auto task = client.send(request, {});
        auto error = test::errorOf<PlatformError>(task);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code(), transport::networkConnectionLost);
        // Anything sent again would have been written before the caller heard of the failure.
        test::spinUntil([] { return false; }, 0.05);
        EXPECT_EQ(server.requests.size(), 1u);
        EXPECT_EQ(server.connectionsOpened, 1);
        if (server.requests.empty()) continue;
        EXPECT_EQ(server.requests[0].method, c.method);
        EXPECT_EQ(server.requests[0].body.toStdString(), c.body.value_or(""));
    }
    EXPECT_EQ(liveReplies(), 0);

    // The next request on the same manager is sent as usual.
    test::LocalHttpServer fine([](auto& r) { test::LocalHttpServer::reply(r.socket, 200, "ok"); });
    HttpRequest put = get(fine.url("/server-settings"));
    put.method = "PUT";
    put.body = toBytes("{}");
    EXPECT_EQ(test::await(client.send(put, {})).status, 200);
    EXPECT_EQ(fine.requests.size(), 1u);
}

TEST_F(HttpClientTest, CancellingTheTaskHandleAbortsItsRequest) {
    test::LocalHttpServer server;
    auto fetch = [](HttpClient* c, std::string url, CancellationToken token) -> QCoro::Task<int> {
        HttpRequest request;
        request.url = std::move(url);
        co_return (co_await c->send(std::move(request), token)).status;
    };
    auto task = TaskHandle<int>::start([&](CancellationToken t) { return fetch(&client, server.url("/session"), t); });
    ASSERT_TRUE(test::spinUntil([&] { return server.requests.size() == 1; }));
    task.cancel();
    auto value = task.value();
    EXPECT_TRUE(test::errorOf<CancellationError>(value).has_value());
    ASSERT_TRUE(test::spinUntil([&] { return server.connectionsClosed == 1; }));
    EXPECT_EQ(liveReplies(), 0);
}

// A TLS server whose certificate nobody trusts: made for this run with the openssl tool.
TEST_F(HttpClientTest, UntrustedCertificateIsToldApartFromOtherTlsFailures) {
    QTemporaryDir dir;
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                   "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                   dir.filePath("key.pem"), "-out", dir.filePath("cert.pem")});
    ASSERT_TRUE(openssl.waitForFinished());
    ASSERT_EQ(openssl.exitCode(), 0);
    QFile keyFile(dir.filePath("key.pem")), certFile(dir.filePath("cert.pem"));
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly) && certFile.open(QIODevice::ReadOnly));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
    tls.setLocalCertificate(QSslCertificate(certFile.readAll()));
    QSslServer server;
    server.setSslConfiguration(tls);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    auto task = client.send(get("https://127.0.0.1:" + std::to_string(server.serverPort()) + "/session"), {});
    auto error = test::errorOf<PlatformError>(task);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), transport::serverCertificateUntrusted);
}

TEST(TransportCodeTest, QtErrorsMapOntoPlatformCodes) {
    using E = QNetworkReply::NetworkError;
    const std::pair<E, long> cases[] = {
        {E::ConnectionRefusedError, transport::cannotConnectToHost},
        {E::RemoteHostClosedError, transport::networkConnectionLost},
        {E::ContentReSendError, transport::networkConnectionLost},
        {E::HostNotFoundError, transport::cannotFindHost},
        {E::TimeoutError, transport::timedOut},
        {E::OperationCanceledError, transport::cancelled},
        {E::SslHandshakeFailedError, transport::secureConnectionFailed},
        {E::TemporaryNetworkFailureError, transport::notConnectedToInternet},
        {E::ProxyConnectionRefusedError, transport::cannotConnectToHost},
        {E::ProxyNotFoundError, transport::cannotFindHost},
        {E::ProtocolFailure, transport::badServerResponse},
    };
    for (auto [error, code] : cases) EXPECT_EQ(transportCode(error), code) << static_cast<int>(error);
    EXPECT_EQ(transportCode(E::SslHandshakeFailedError, {QSslError(QSslError::SelfSignedCertificate)}),
              transport::serverCertificateUntrusted);
    EXPECT_EQ(transportCode(E::SslHandshakeFailedError, {QSslError(QSslError::HostNameMismatch)}),
              transport::serverCertificateUntrusted);
    EXPECT_EQ(transportError(transport::timedOut).description(), "The request timed out.");
}

}  // namespace
}  // namespace kelvo
