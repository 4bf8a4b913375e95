// The setup transport against a local HTTPS server reached by real host names through the
// CONNECT proxy: bodies byte for byte, event streams, the size limits, failure replies,
// redirects, cancellation and replies that break the protocol. The transport's time-out runs on
// virtual time; the sockets are real and on 127.0.0.1.
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "KelvoMac/aws/InstallTransport.h"
#include "KelvoMac/aws/InstallerUnavailable.h"
#include "Platform/app/NetworkAccess.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"
#include "Platform/core/Log.h"
#include "tests/KelvoMac/api/ApiTestSupport.h"
#include "tests/fakes/ConnectProxy.h"
#include "tests/fakes/HttpsServer.h"
#include "tests/fakes/TestNetwork.h"
#include "tests/fakes/TestPki.h"

namespace kelvo {
namespace {

using json::Json;
using namespace std::chrono_literals;

const std::string setupHost = "setup.brindlevpn.test";
const std::string otherHost = "elsewhere.brindlevpn.test";
const std::string workerHost = "abc123.lambda-url.us-west-2.on.aws";
const std::string mcpHost = "aws-mcp.us-east-1.api.aws";
const std::string signInHost = "us-east-1.signin.aws.amazon.com";

URL url(const std::string& text) {
    return *URL::parse(text);
}

class SetupLog final : public log::Sink {
public:
    void write(const log::Record& record) override {
        std::lock_guard lock(mutex_);
        if (record.category == "Installation") lines_.emplace_back(record.message);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class InstallTransportTest : public ::testing::Test {
protected:
    static fakes::TestPki& pki() {
        static fakes::TestPki* instance = fakes::makeKeptPki(
            {QString::fromStdString(setupHost), QString::fromStdString(otherHost), "*.lambda-url.us-west-2.on.aws",
             QString::fromStdString(mcpHost), QString::fromStdString(signInHost)});
        return *instance;
    }

    static fakes::ConnectProxy& proxy() {
        static fakes::ConnectProxy* instance = fakes::makeKeptProxy(pki());
        return *instance;
    }

    void SetUp() override {
        auto& routes = proxy();
        NetworkAccess::shared().clearConnectionCache();
        routes.closeTunnels();
        server = std::make_unique<fakes::HttpsServer>(pki().serverConfiguration(), scheduler.clock());
        ASSERT_TRUE(server->listen());
        for (const auto& host : {setupHost, otherHost, workerHost, mcpHost, signInHost})
            routes.route(QString::fromStdString(host), server->port());
        server->setHandler([this](std::shared_ptr<fakes::HttpExchange> exchange) {
            exchanges.push_back(exchange);
            if (reply) reply(*exchange);
        });
        previousSink_ = log::sink();
        log::setSink(logs);
    }

    void TearDown() override {
        test::spinUntil([] { return false; }, 0.02);  // let closing sockets finish
        server.reset();
        log::setSink(previousSink_);
    }

    // Answers every request with this status, content type and body.
    void replyWith(int status, QByteArray contentType, QByteArray body, fakes::HeaderList more = {}) {
        reply = [=](fakes::HttpExchange& exchange) {
            auto headers = more;
            if (!contentType.isEmpty()) headers.prepend({"Content-Type", contentType});
            exchange.respond(status, headers, body);
        };
    }

    // Waits until the server holds `count` requests.
    void waitForRequests(std::size_t count) {
        ASSERT_TRUE(test::spinUntil([&] { return exchanges.size() >= count; })) << "no request arrived";
    }
    // Waits until the client has closed the connection of the newest request.
    bool clientClosed() {
        auto exchange = exchanges.back();
        return test::spinUntil([&] { return !exchange->connectionOpen(); }, 5);
    }

    static QByteArray eventStreamHead() {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n\r\n";
    }

    VirtualSleepScheduler scheduler;
    InstallTransport transport{scheduler};
    std::unique_ptr<fakes::HttpsServer> server;
    std::vector<std::shared_ptr<fakes::HttpExchange>> exchanges;
    std::function<void(fakes::HttpExchange&)> reply;
    std::shared_ptr<SetupLog> logs = std::make_shared<SetupLog>();

private:
    std::shared_ptr<log::Sink> previousSink_;
};

// The outcome of a request in one line: the object's JSON text, or the kind of error.
std::string outcomeOf(const std::function<SetupReply()>& result) {
    try {
        return json::write(result().object);
    } catch (const KelvoError& e) {
        return "KelvoError: " + e.message();
    } catch (const json::JsonError&) {
        return "JsonError";
    } catch (const InstallerUnavailable&) {
        return "InstallerUnavailable";
    } catch (const PlatformError& e) {
        return "PlatformError " + std::to_string(e.code());
    } catch (const CancellationError&) {
        return "CancellationError";
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

std::string outcome(QCoro::Task<SetupReply>&& task) {
    apitest::Watched<SetupReply> watched(std::move(task));
    return outcomeOf([&] { return watched.get(); });
}

TEST_F(InstallTransportTest, JsonBodyGoesOutByteForByteWithTheHeaders) {
    replyWith(200, "application/json", R"({"ok":true,"link":"https:\/\/x.test\/a"})");
    Json body = Json::object();
    body["redirect"] = "https://x.test/a/b";
    body["count"] = 2;
    body["id"] = "r1";
    auto result = apitest::await(transport.sendSetupRequest(url("https://" + setupHost + "/api/native-plan?v=1"), body,
                                                            "bearer-secret", {{"X-Extra", "yes"}}));

    ASSERT_EQ(exchanges.size(), 1u);
    const auto& request = exchanges[0]->request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/native-plan?v=1");
    EXPECT_EQ(request.body, R"({"count":2,"id":"r1","redirect":"https:\/\/x.test\/a\/b"})");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(request.header("Authorization"), "Bearer bearer-secret");
    EXPECT_EQ(request.header("X-Extra"), "yes");
    EXPECT_FALSE(request.hasHeader("Cookie"));

    EXPECT_EQ(json::write(result.object), R"({"ok":true,"link":"https://x.test/a"})");
    EXPECT_EQ(result.response.status, 200);
    EXPECT_EQ(result.response.header("content-type"), "application/json");
    EXPECT_TRUE(result.response.body.empty());
    // The log names the request by its label only: no URL, body or token.
    EXPECT_EQ(logs->lines(),
              (std::vector<std::string>{"Request started: Setup package", "Response: Setup package, HTTP 200"}));
}

TEST_F(InstallTransportTest, FormBodyAndCallerHeaders) {
    replyWith(200, "application/json", R"({"access_token":"t"})");
    Json body = Json::object();
    body["grant_type"] = "authorization_code";
    body["code"] = "a+b/c d";
    body["redirect_uri"] = "http://127.0.0.1:5000/oauth/callback";
    apitest::await(transport.sendSetupRequest(url("https://" + signInHost + "/v1/token"), body, std::nullopt,
                                              {{"accept", "application/json"}, {"Content-Type", "text/plain"}}, true));

    ASSERT_EQ(exchanges.size(), 1u);
    const auto& request = exchanges[0]->request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body,
              "grant_type=authorization_code&code=a%2Bb%2Fc%20d&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Foauth%"
              "2Fcallback");
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    // The caller's Accept replaced the default; no second one was sent.
    int accepts = 0;
    for (const auto& name : request.headerNames()) accepts += name.compare("Accept", Qt::CaseInsensitive) == 0;
    EXPECT_EQ(accepts, 1);
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_FALSE(request.hasHeader("Authorization"));
    EXPECT_EQ(logs->lines().front(), "Request started: AWS sign-in exchange");
}

TEST_F(InstallTransportTest, SuccessBodies) {
    struct Case {
        int status;
        QByteArray contentType;
        QByteArray body;
        std::string outcome;
    };
    const Case cases[] = {
        {200, "application/json", "", "{}"},
        {202, "", "", "{}"},
        {201, "application/json", R"({"a":[1,2]})", R"({"a":[1,2]})"},
        {200, "application/json", "[]", "KelvoError: Invalid setup response."},
        {200, "application/json", "ok", "JsonError"},
        {200, "application/json", R"("text")", "JsonError"},
        {200, "application/json", "7", "JsonError"},
        {200, "application/json", R"({"a":)", "JsonError"},
        // A closed body is read as events whatever its type: the newest event with an id.
        {200, "application/json", "data: {\"id\":\"x\",\"n\":1}\n\n", R"({"id":"x","n":1})"},
        {200, "text/event-stream", "data: {\"id\":\"other\"}\n\n", R"({"id":"other"})"},
        {200, "text/event-stream", "data: {\"x\":1}\n\n", "JsonError"},
    };
    for (const auto& c : cases) {
        replyWith(c.status, c.contentType, c.body);
        EXPECT_EQ(outcome(transport.sendSetupRequest(url("https://" + setupHost + "/api/native-plan"))), c.outcome)
            << c.status << " " << c.body.toStdString();
    }
    for (const auto& exchange : exchanges) {
        EXPECT_EQ(exchange->request().method, "GET");
        EXPECT_FALSE(exchange->request().hasHeader("Content-Type"));
    }
}

// The answering event ends the request wherever the bytes were split: an MCP server may keep
// the stream open, and a later event is never read.
TEST_F(InstallTransportTest, EventStreamEndsAtTheAnsweringEventAtEveryByteBoundary) {
    const QByteArray lf =
        ": hello\n\n"
        "event: message\ndata: {\"jsonrpc\":\"2.0\",\ndata:  \"id\":\"other\"}\n\n"
        "data:\t{\"jsonrpc\":\"2.0\",\"id\":\"req-1\",\"result\":{}} \n\n";
    QByteArray crlf = lf;
    crlf.replace("\n", "\r\n");
    const QByteArray later = "data: {\"id\":\"req-1\",\"late\":true}\n\n";
    Json body = Json::object();
    body["jsonrpc"] = "2.0";
    body["id"] = "req-1";
    body["method"] = "tools/list";

    for (const auto& stream : {lf, crlf}) {
        for (qsizetype split = 0; split <= stream.size(); ++split) {
            reply = [&](fakes::HttpExchange& exchange) { exchange.writeRaw(eventStreamHead() + stream.left(split)); };
            const auto before = exchanges.size();
            apitest::Watched<SetupReply> task(
                transport.sendSetupRequest(url("https://" + mcpHost + "/mcp?oauth=initialize"), body));
            waitForRequests(before + 1);
            test::spinUntil([] { return false; }, 0.002);  // the first piece goes ahead on its own
            exchanges.back()->writeRaw(stream.mid(split) + later);
            const auto result = task.get();
            EXPECT_EQ(json::write(result.object), R"({"jsonrpc":"2.0","id":"req-1","result":{}})") << split;
            EXPECT_TRUE(clientClosed()) << split;
        }
    }
}

TEST_F(InstallTransportTest, EventStreamWithoutTheRequestIdIsReadToItsEnd) {
    Json body = Json::object();
    body["id"] = 5;  // not text: the request has no id, and the stream's only id is text
    reply = [](fakes::HttpExchange& exchange) {
        exchange.writeRaw(eventStreamHead() + "data: {\"id\":\"x\",\"n\":1}\n\n");
    };
    apitest::Watched<SetupReply> task(transport.sendSetupRequest(url("https://" + mcpHost + "/mcp"), body));
    waitForRequests(1);
    EXPECT_FALSE(test::spinUntil([&] { return task.finished(); }, 0.2));  // still open, still reading
    exchanges[0]->writeRaw("data: {\"n\":2}\n\n");
    exchanges[0]->endRaw();
    EXPECT_EQ(json::write(task.get().object), R"({"id":"x","n":1})");
}

TEST_F(InstallTransportTest, RequestWithoutIdStopsAtTheFirstEventWithANonTextId) {
    reply = [](fakes::HttpExchange& exchange) {
        exchange.writeRaw(eventStreamHead() +
                          "data: {\"id\":\"text\"}\n\ndata: {\"n\":1}\n\ndata: {\"id\":null,\"n\":2}\n\n");
    };
    EXPECT_EQ(outcome(transport.sendSetupRequest(url("https://" + mcpHost + "/mcp"))), R"({"id":null,"n":2})");
    EXPECT_TRUE(clientClosed());
}

TEST_F(InstallTransportTest, SizeCapAtItsExactBoundary) {
    // {"pad":"xxx…"} of exactly the limit, and one byte more.
    const auto padded = [](std::size_t size) {
        return QByteArray("{\"pad\":\"") + QByteArray(static_cast<qsizetype>(size - 10), 'x') + "\"}";
    };
    replyWith(200, "application/json", padded(InstallTransport::maxReplyBytes));
    const auto result = apitest::await(transport.sendSetupRequest(url("https://" + setupHost + "/api/native-plan")));
    EXPECT_EQ(result.object["pad"].get<std::string>().size(), InstallTransport::maxReplyBytes - 10);

    replyWith(200, "application/json", padded(InstallTransport::maxReplyBytes + 1));
    EXPECT_EQ(outcome(transport.sendSetupRequest(url("https://" + setupHost + "/api/native-plan"))),
              "KelvoError: Setup response is too large.");
}

TEST_F(InstallTransportTest, SizeCapCountsEveryEventOfAStream) {
    Json body = Json::object();
    body["id"] = "req-1";
    reply = [](fakes::HttpExchange& exchange) { exchange.writeRaw(eventStreamHead()); };
    apitest::Watched<SetupReply> task(transport.sendSetupRequest(url("https://" + mcpHost + "/mcp"), body));
    waitForRequests(1);
    const QByteArray event = "data: {\"id\":\"other\",\"pad\":\"" + QByteArray(1000, 'p') + "\"}\n\n";
    for (int i = 0; i < 2200 && exchanges[0]->connectionOpen(); ++i) {
        exchanges[0]->writeRaw(event);
        if (i % 64 == 0) test::spinUntil([] { return false; }, 0.001);
    }
    EXPECT_EQ(outcomeOf([&] { return task.get(); }), "KelvoError: Setup response is too large.");
    EXPECT_TRUE(clientClosed());
}

TEST_F(InstallTransportTest, FailureReplies) {
    const std::string worker = "https://" + workerHost;
    const QByteArray refusal = R"({"accepted":false,"failureType":"HTTP401"})";
    const auto paddedRefusal = [&](qsizetype size) { return refusal + QByteArray(size - refusal.size(), ' '); };
    struct Case {
        std::string url;
        int status;
        QByteArray body;
        std::string outcome;
    };
    const Case cases[] = {
        {worker + "/claim", 409, refusal, "KelvoError: AWS credential verification failed (HTTP401)."},
        {worker + "/claim", 409, paddedRefusal(8192), "KelvoError: AWS credential verification failed (HTTP401)."},
        {worker + "/claim", 409, paddedRefusal(8193), "KelvoError: Installer handoff failed (HTTP 409). Try again."},
        {worker + "/claim", 409, paddedRefusal(100000), "KelvoError: Installer handoff failed (HTTP 409). Try again."},
        {worker + "/status", 403, "{}", "InstallerUnavailable"},
        {worker + "/claim", 403, "{}",
         "KelvoError: Installer handoff is unavailable (HTTP 403). Setup may have expired. Start again with a new "
         "code."},
        {"https://" + setupHost + "/status", 403, "", "KelvoError: Setup request failed (HTTP 403). Try again."},
        {"https://" + setupHost + "/api/native-redeem", 410, "",
         "KelvoError: This setup code expired. Return to the paid setup page and choose New code."},
        {"https://" + setupHost + "/api/native-redeem", 500, "{\"message\":\"boom\"}",
         "KelvoError: Setup code redemption failed (HTTP 500). Try again."},
    };
    for (const auto& c : cases) {
        replyWith(c.status, "application/json", c.body);
        EXPECT_EQ(outcome(transport.sendSetupRequest(url(c.url))), c.outcome) << c.url << " " << c.status;
    }
    EXPECT_EQ(logs->lines()[9], "Response: Installer status, HTTP 403");
}

// Every refusal is the server's reply, also the statuses Qt reports as errors of its own (400 and
// 418 as protocol errors, 407 as a proxy's, answered challenges or not): the sentence names the
// request and the status, with or without a body. A tunnel the proxy refuses, or a reply cut
// short, is no reply.
TEST_F(InstallTransportTest, RefusalsAreRepliesAndLostConnectionsAreNot) {
    const auto plan = url("https://" + setupHost + "/api/native-plan");
    struct Case {
        int status;
        QByteArray body;
        fakes::HeaderList headers;
    };
    std::vector<Case> cases;
    for (int status : {400, 401, 403, 404, 405, 407, 409, 410, 418, 422, 500, 501, 503, 505})
        for (const QByteArray& body : {QByteArray(R"({"message":"Refused."})"), QByteArray()})
            cases.push_back({status, body, {}});
    cases.push_back({401, "{}", {{"WWW-Authenticate", "Basic realm=\"setup\""}}});
    cases.push_back({407, "<html>Sign in</html>", {{"Proxy-Authenticate", "Basic realm=\"setup\""}}});
    for (const auto& c : cases) {
        replyWith(c.status, c.body.isEmpty() ? "" : "application/json", c.body, c.headers);
        EXPECT_EQ(outcome(transport.sendSetupRequest(plan)),
                  "KelvoError: Setup package failed (HTTP " + std::to_string(c.status) + "). Try again.")
            << c.status << " " << c.body.toStdString();
        EXPECT_EQ(logs->lines().back(), "Response: Setup package, HTTP " + std::to_string(c.status));
    }

    // The proxy refuses a tunnel to a host it cannot reach (502): Qt reads that as a lost connection.
    proxy().removeRoute(QString::fromStdString(otherHost));
    EXPECT_EQ(outcome(transport.sendSetupRequest(url("https://" + otherHost + "/api/native-plan"))),
              "PlatformError " + std::to_string(transport::networkConnectionLost));
    EXPECT_EQ(logs->lines().back(), "Transport failed: Setup package, code -1005");
    // A refusal whose body is cut short.
    reply = [](fakes::HttpExchange& exchange) {
        exchange.writeRaw(
            "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"a\":");
        exchange.endRaw();
    };
    EXPECT_EQ(outcome(transport.sendSetupRequest(plan)),
              "PlatformError " + std::to_string(transport::networkConnectionLost));
}

TEST_F(InstallTransportTest, RedirectsAreReplies) {
    Json body = Json::object();
    body["code"] = "c";
    for (int status : {301, 302, 307, 308}) {
        replyWith(status, "text/html", "moved",
                  {{"Location", QByteArray::fromStdString("https://" + otherHost + "/api/native-plan")}});
        EXPECT_EQ(outcome(transport.sendSetupRequest(url("https://" + setupHost + "/api/native-plan"), body)),
                  "KelvoError: Setup package failed (HTTP " + std::to_string(status) + "). Try again.");
    }
    for (const auto& exchange : exchanges) EXPECT_EQ(exchange->request().host.toStdString(), setupHost);
    EXPECT_EQ(exchanges.size(), 4u);
}

TEST_F(InstallTransportTest, CancelledRequestIsAborted) {
    // Before the reply: the request is aborted and logged with the cancellation's code.
    CancellationToken token;
    apitest::Watched<SetupReply> waiting(transport.sendSetupRequest(url("https://" + setupHost + "/api/native-plan"),
                                                                    std::nullopt, std::nullopt, {}, false, token));
    waitForRequests(1);
    token.cancel();
    EXPECT_THROW(waiting.get(), CancellationError);
    EXPECT_TRUE(clientClosed());
    EXPECT_EQ(logs->lines().back(), "Transport failed: Setup package, code -999");

    // While the body streams in.
    CancellationToken reading;
    reply = [](fakes::HttpExchange& exchange) { exchange.writeRaw(eventStreamHead() + "data: {\"id\":\"a\"}\n\n"); };
    Json body = Json::object();
    body["id"] = "b";
    apitest::Watched<SetupReply> streaming(
        transport.sendSetupRequest(url("https://" + mcpHost + "/mcp"), body, std::nullopt, {}, false, reading));
    waitForRequests(2);
    test::spinUntil([] { return false; }, 0.05);
    reading.cancel();
    EXPECT_THROW(streaming.get(), CancellationError);
    EXPECT_TRUE(clientClosed());
}

TEST_F(InstallTransportTest, RepliesThatBreakTheProtocol) {
    const auto plan = url("https://" + setupHost + "/api/native-plan");

    // Not HTTP at all.
    reply = [](fakes::HttpExchange& exchange) {
        exchange.writeRaw("SSH-2.0-OpenSSH_9.2\r\n\r\n");
        exchange.endRaw();
    };
    EXPECT_TRUE(outcome(transport.sendSetupRequest(plan)).starts_with("PlatformError -10")) << logs->lines().back();
    EXPECT_TRUE(logs->lines().back().starts_with("Transport failed: Setup package, code -10"));

    // A body cut short.
    reply = [](fakes::HttpExchange& exchange) {
        exchange.writeRaw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":");
        exchange.endRaw();
    };
    EXPECT_TRUE(outcome(transport.sendSetupRequest(plan)).starts_with("PlatformError -10"));

    // A stream that goes quiet without answering: the inactivity time-out ends it.
    reply = [](fakes::HttpExchange& exchange) { exchange.writeRaw(eventStreamHead() + "data: {\"id\":\"a\"}\n\n"); };
    Json body = Json::object();
    body["id"] = "b";
    apitest::Watched<SetupReply> quiet(transport.sendSetupRequest(url("https://" + mcpHost + "/mcp"), body));
    waitForRequests(3);
    test::spinUntil([] { return false; }, 0.05);
    scheduler.advance(InstallTransport::requestTimeout - 1s);
    EXPECT_FALSE(test::spinUntil([&] { return quiet.finished(); }, 0.05));
    scheduler.advance(2s);
    try {
        quiet.get();
        ADD_FAILURE() << "no time-out";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.code(), transport::timedOut);
    }
    EXPECT_TRUE(clientClosed());

    // A scheme that is not HTTP is never fetched.
    EXPECT_EQ(outcome(transport.sendSetupRequest(url("file:///etc/passwd"))),
              "KelvoError: Couldn’t read the setup response. Try again.");
    // A header that would end the head early is refused before anything is sent.
    EXPECT_TRUE(
        outcome(transport.sendSetupRequest(plan, std::nullopt, "token\r\nX-Injected: 1")).starts_with("other:"));
    EXPECT_EQ(exchanges.size(), 3u);
}

}  // namespace
}  // namespace kelvo
