// The loopback redirect listener: the callback rules, real requests on 127.0.0.1, the browser's
// own outcomes, the limits, and that every outcome leaves nothing running.
#include <gtest/gtest.h>

#include <QTcpSocket>
#include <memory>

#include "KelvoMac/aws/EmbeddedAWSBrowserPresenter.h"
#include "KelvoMac/aws/LoopbackSignIn.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"
#include "tests/KelvoMac/api/ApiTestSupport.h"
#include "tests/KelvoMac/aws/ScriptedBrowserSession.h"

namespace kelvo {
namespace {

using apitest::spinUntil;
using apitest::Watched;
using awstest::ScriptedBrowserSession;

constexpr std::uint16_t kPort = 50123;

std::string request(const std::string& target, const std::string& host = "127.0.0.1:50123",
                    const std::string& line = "GET {} HTTP/1.1") {
    auto first = line;
    first.replace(first.find("{}"), 2, target);
    return first + "\r\nHost: " + host + "\r\nUser-Agent: test\r\n\r\n";
}

TEST(LoopbackSignInRules, ParsesOnlyAValidCallbackForThisPortAndState) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> code;  // nullopt: no code
        bool items;                       // callbackItems yields a map
    };
    const std::string ok = "/oauth/callback?code=abc&state=S";
    const std::vector<Case> cases{
        {"valid", request(ok), "abc", true},
        {"host header any case", "GET " + ok + " HTTP/1.1\r\nhOsT:\t127.0.0.1:50123 \r\n\r\n", "abc", true},
        {"extra spaces in the request line", request(ok, "127.0.0.1:50123", "GET   {}  HTTP/1.1"), "abc", true},
        {"localhost", request(ok, "localhost:50123"), std::nullopt, false},
        {"other port", request(ok, "127.0.0.1:50124"), std::nullopt, false},
        {"two host lines", "GET " + ok + " HTTP/1.1\r\nHost: 127.0.0.1:50123\r\nHost: 127.0.0.1:50123\r\n\r\n",
         std::nullopt, false},
        {"no host", "GET " + ok + " HTTP/1.1\r\n\r\n", std::nullopt, false},
        {"POST", request(ok, "127.0.0.1:50123", "POST {} HTTP/1.1"), std::nullopt, false},
        {"HTTP/1.0", request(ok, "127.0.0.1:50123", "GET {} HTTP/1.0"), std::nullopt, false},
        {"fourth piece", request(ok, "127.0.0.1:50123", "GET {} HTTP/1.1 x"), std::nullopt, false},
        {"no query", request("/oauth/callback"), std::nullopt, false},
        {"fragment", request(ok + "#f"), std::nullopt, false},
        {"absolute target", request("http://127.0.0.1:50123" + ok), std::nullopt, false},
        {"other path", request("/oauth/callbacks?code=abc&state=S"), std::nullopt, false},
        {"repeated code", request("/oauth/callback?code=a&code=b&state=S"), std::nullopt, false},
        {"wrong state", request("/oauth/callback?code=abc&state=T"), std::nullopt, false},
        {"missing state", request("/oauth/callback?code=abc"), std::nullopt, false},
        {"state without value", request("/oauth/callback?code=abc&state"), std::nullopt, false},
        {"error with state", request("/oauth/callback?error=access_denied&state=S"), std::nullopt, true},
        {"error and code", request("/oauth/callback?error=x&code=abc&state=S"), std::nullopt, true},
        {"percent-decoded, plus kept", request("/oauth/callback?code=a%2Fb+c&state=S"), "a/b+c", true},
        {"code of 4096 bytes", request("/oauth/callback?state=S&code=" + std::string(4096, 'c')),
         std::string(4096, 'c'), true},
        {"code of 4097 bytes", request("/oauth/callback?state=S&code=" + std::string(4097, 'c')), std::nullopt, true},
        {"empty code", request("/oauth/callback?code=&state=S"), std::nullopt, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LoopbackSignIn::callbackCode(c.text, kPort, "S"), c.code) << c.name;
        EXPECT_EQ(LoopbackSignIn::callbackItems(c.text, kPort, "S").has_value(), c.items) << c.name;
    }
}

TEST(LoopbackSignInRules, TurnsOnlyTheCallbackAddressIntoARequest) {
    EXPECT_EQ(LoopbackSignIn::callbackRequest("http://127.0.0.1:50123/oauth/callback?code=a%20b&state=S", kPort),
              "GET /oauth/callback?code=a%20b&state=S HTTP/1.1\r\nHost: 127.0.0.1:50123\r\n\r\n");
    for (const char* url :
         {"http://127.0.0.1:50123/oauth/callback?code=a&state=S#x",
          "http://user@127.0.0.1:50123/oauth/callback?code=a&state=S", "http://127.0.0.1/oauth/callback?code=a&state=S",
          "http://127.0.0.1:50124/oauth/callback?code=a&state=S",
          "https://127.0.0.1:50123/oauth/callback?code=a&state=S",
          "http://localhost:50123/oauth/callback?code=a&state=S",
          "http://127.0.0.1:50123/oauth/other?code=a&state=S"}) {
        EXPECT_EQ(LoopbackSignIn::callbackRequest(url, kPort), std::nullopt) << url;
    }
}

// One connection to the listener: sends the segments one by one and collects what comes back
// until the listener closes the connection.
struct Client {
    QTcpSocket socket;
    QByteArray received;
    bool closed = false;

    explicit Client(std::uint16_t port) {
        QObject::connect(&socket, &QIODevice::readyRead, [this] { received += socket.readAll(); });
        QObject::connect(&socket, &QAbstractSocket::disconnected, [this] { closed = true; });
        socket.connectToHost(QHostAddress::LocalHost, port);
        spinUntil([this] { return socket.state() == QAbstractSocket::ConnectedState || closed; });
    }
    void send(const std::string& bytes) {
        socket.write(bytes.data(), static_cast<qint64>(bytes.size()));
        socket.flush();
    }
    bool waitClosed() {
        return spinUntil([this] { return closed; });
    }
};

std::string reply(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class LoopbackSignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        EmbeddedAWSBrowserPresenter::shared().setSession(nullptr);
        last->reset();
        signIn.reset();
        VirtualSleepScheduler::drainEvents();
        signIn = std::make_unique<LoopbackSignIn>(scheduler, ScriptedBrowserSession::factory(last, false));
        redirectURI = signIn->listen();
    }
    void TearDown() override {
        signIn.reset();
        EmbeddedAWSBrowserPresenter::shared().setSession(nullptr);
        // Cancelled sleeps wake from the event loop: let them go before the scheduler does.
        VirtualSleepScheduler::drainEvents();
    }

    Watched<std::string> authenticate(CancellationToken token = {}) {
        return Watched<std::string>(
            signIn->authenticate("https://us-east-1.signin.aws.amazon.com/v1/authorize?x=1", "S", false, {}, token));
    }
    ScriptedBrowserSession& browser() const { return ScriptedBrowserSession::lastOf(last); }
    bool browserMade() const { return last && *last; }
    std::string callback(const std::string& query) const {
        return "GET /oauth/callback?" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(signIn->port()) +
               "\r\n\r\n";
    }
    // Nothing of the sign-in is left running.
    void expectStopped() {
        VirtualSleepScheduler::drainEvents();
        EXPECT_FALSE(signIn->isListening());
        EXPECT_EQ(signIn->connectionCount(), 0);
        EXPECT_EQ(EmbeddedAWSBrowserPresenter::shared().session(), nullptr);
        ASSERT_TRUE(browserMade());
        EXPECT_TRUE(browser().stopped());
        EXPECT_EQ(scheduler.pendingTimers(), 0u);
    }

    VirtualSleepScheduler scheduler;
    ScriptedBrowserSession::Last last = std::make_shared<std::shared_ptr<ScriptedBrowserSession>>();
    std::unique_ptr<LoopbackSignIn> signIn;
    std::string redirectURI;
};

TEST_F(LoopbackSignInTest, ListensOn127001AtAPortTheSystemChose) {
    ASSERT_NE(signIn->port(), 0);
    EXPECT_EQ(redirectURI, "http://127.0.0.1:" + std::to_string(signIn->port()) + "/oauth/callback");
}

TEST_F(LoopbackSignInTest, ACallbackSplitOverSegmentsIsAnsweredAndItsCodeReturned) {
    auto result = authenticate();
    ASSERT_TRUE(browserMade());
    EXPECT_EQ(EmbeddedAWSBrowserPresenter::shared().session(), *last);
    EXPECT_EQ(browser().arguments().callbackPort, signIn->port());

    Client client(signIn->port());
    const auto text = callback("code=the-code&state=S");
    client.send(text.substr(0, 10));
    spinUntil([] { return false; }, 0.05);
    client.send(text.substr(10, text.size() - 12));
    spinUntil([] { return false; }, 0.05);
    EXPECT_FALSE(result.finished());
    client.send(text.substr(text.size() - 2));
    ASSERT_TRUE(client.waitClosed());
    EXPECT_EQ(client.received.toStdString(), reply("200 OK", "Signed in. Return to Brindle VPN."));
    EXPECT_EQ(result.get(), "the-code");
    expectStopped();
}

TEST_F(LoopbackSignInTest, AnInvalidRequestIsRefusedAndTheSignInKeepsWaiting) {
    auto result = authenticate();
    Client bad(signIn->port());
    bad.send(callback("code=x&state=wrong"));
    ASSERT_TRUE(bad.waitClosed());
    EXPECT_EQ(bad.received.toStdString(), reply("400 Bad Request", "Invalid callback."));
    EXPECT_FALSE(result.finished());

    Client declined(signIn->port());
    declined.send(callback("error=access_denied&code=x&state=S"));
    ASSERT_TRUE(declined.waitClosed());
    EXPECT_EQ(declined.received.toStdString(), reply("400 Bad Request", "Sign-in cancelled. Return to Brindle VPN."));
    EXPECT_THROW(
        try { result.get(); } catch (const KelvoError& e) {
            EXPECT_EQ(e.message(), "AWS sign-in was declined.");
            throw;
        },
        KelvoError);
    expectStopped();
}

TEST_F(LoopbackSignInTest, ServesAtMostEightConnectionsAndDropsIdleOrOversizedOnes) {
    auto result = authenticate();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<Client>(signIn->port()));
    ASSERT_TRUE(spinUntil([&] { return signIn->connectionCount() == 8; }));
    Client ninth(signIn->port());
    ASSERT_TRUE(ninth.waitClosed());
    EXPECT_TRUE(ninth.received.isEmpty());

    // 16,385 bytes without the end of a head: closed without a reply.
    clients[0]->send("GET /oauth/callback?x=" + std::string(16385 - 22, 'a'));
    ASSERT_TRUE(clients[0]->waitClosed());
    EXPECT_TRUE(clients[0]->received.isEmpty());

    // The rest said nothing: closed after 10 s.
    scheduler.advance(std::chrono::milliseconds(9999));
    spinUntil([] { return false; }, 0.05);
    EXPECT_EQ(signIn->connectionCount(), 7);
    scheduler.advance(std::chrono::milliseconds(1));
    for (std::size_t i = 1; i < clients.size(); ++i) {
        ASSERT_TRUE(clients[i]->waitClosed()) << i;
        EXPECT_TRUE(clients[i]->received.isEmpty());
    }
    EXPECT_EQ(signIn->connectionCount(), 0);
    EXPECT_FALSE(result.finished());
}

TEST_F(LoopbackSignInTest, TheBrowsersOwnOutcomesEndTheSignIn) {
    struct Case {
        const char* name;
        std::optional<std::string> url;  // nullopt: the person closed the browser
        std::string expected;            // "code:..." or a sentence or "cancelled"
    };
    const std::vector<Case> cases{
        {"closed", std::nullopt, "cancelled"},
        {"callback", "http://127.0.0.1:{port}/oauth/callback?code=c1&state=S", "code:c1"},
        {"declined", "http://127.0.0.1:{port}/oauth/callback?error=access_denied&state=S", "AWS sign-in was declined."},
        {"fragment", "http://127.0.0.1:{port}/oauth/callback?code=c1&state=S#x",
         "Invalid AWS sign-in callback. Try again."},
        {"user", "http://u@127.0.0.1:{port}/oauth/callback?code=c1&state=S",
         "Invalid AWS sign-in callback. Try again."},
        {"no port", "http://127.0.0.1/oauth/callback?code=c1&state=S", "Invalid AWS sign-in callback. Try again."},
        {"https", "https://127.0.0.1:{port}/oauth/callback?code=c1&state=S",
         "Invalid AWS sign-in callback. Try again."},
        {"other host", "http://localhost:{port}/oauth/callback?code=c1&state=S",
         "Invalid AWS sign-in callback. Try again."},
        {"wrong state", "http://127.0.0.1:{port}/oauth/callback?code=c1&state=T",
         "Invalid AWS sign-in callback. Try again."},
    };
    for (const auto& c : cases) {
        SetUp();
        auto result = authenticate();
        ASSERT_TRUE(browserMade()) << c.name;
        auto completion = browser().arguments().completion;
        if (c.url) {
            auto url = *c.url;
            if (const auto at = url.find("{port}"); at != std::string::npos)
                url.replace(at, 6, std::to_string(signIn->port()));
            completion(url);
        } else {
            completion(std::nullopt);
        }
        std::string outcome;
        try {
            outcome = "code:" + result.get();
        } catch (const KelvoError& e) {
            outcome = e.message();
        } catch (const CancellationError&) {
            outcome = "cancelled";
        }
        EXPECT_EQ(outcome, c.expected) << c.name;
        expectStopped();
        TearDown();
    }
}

TEST_F(LoopbackSignInTest, ASecondSignInIsRefusedWhileABrowserIsOnScreen) {
    auto first = authenticate();
    const auto shown = EmbeddedAWSBrowserPresenter::shared().session();
    LoopbackSignIn other(scheduler, ScriptedBrowserSession::factory(last, false));
    other.listen();
    Watched<std::string> second(other.authenticate("https://example.com/", "S2", false, {}, {}));
    EXPECT_THROW(
        try { second.get(); } catch (const KelvoError& e) {
            EXPECT_EQ(e.message(), "Another AWS sign-in is already open.");
            throw;
        },
        KelvoError);
    EXPECT_TRUE(other.isListening());
    EXPECT_EQ(EmbeddedAWSBrowserPresenter::shared().session(), shown);
    EXPECT_FALSE(first.finished());
}

TEST_F(LoopbackSignInTest, ExpiresAfterThirtyMinutes) {
    auto result = authenticate();
    scheduler.advance(std::chrono::seconds(1799));
    VirtualSleepScheduler::drainEvents();
    EXPECT_FALSE(result.finished());
    scheduler.advance(std::chrono::seconds(1));
    EXPECT_THROW(
        try { result.get(); } catch (const KelvoError& e) {
            EXPECT_EQ(e.message(), "Sign-in expired. Try again.");
            throw;
        },
        KelvoError);
    expectStopped();
}

TEST_F(LoopbackSignInTest, CancellingTheWaitingTaskLeavesNothingRunning) {
    CancellationToken token;
    auto result = authenticate(token);
    Client idle(signIn->port());
    ASSERT_TRUE(spinUntil([&] { return signIn->connectionCount() == 1; }));
    token.cancel();
    EXPECT_THROW(result.get(), CancellationError);
    EXPECT_TRUE(idle.waitClosed());
    expectStopped();

    CancellationToken already;
    already.cancel();
    EXPECT_THROW(apitest::await(signIn->authenticate("https://example.com/", "S", false, {}, already)),
                 CancellationError);
}

TEST_F(LoopbackSignInTest, OnlyValidSignupDetailsReachTheBrowser) {
    auto result = authenticate();
    EXPECT_FALSE(browser().arguments().startsWithSignup);
    TearDown();
    SetUp();
    Watched<std::string> withDetails(
        signIn->authenticate("https://example.com/", "S", true, AWSSignupDetails{"a@b.c", "Acme"}, {}));
    EXPECT_TRUE(browser().arguments().startsWithSignup);
    EXPECT_EQ(browser().arguments().signupDetails, (AWSSignupDetails{"a@b.c", "Acme"}));
    TearDown();
    SetUp();
    Watched<std::string> invalid(
        signIn->authenticate("https://example.com/", "S", true, AWSSignupDetails{"a@b", "Acme"}, {}));
    EXPECT_EQ(browser().arguments().signupDetails, std::nullopt);
}

TEST(AWSSignupDetails, ChecksTheAddressAndTheAccountName) {
    const auto email254 = std::string(64, 'a') + "@" + std::string(185, 'b') + ".com";
    ASSERT_EQ(email254.size(), 254u);
    struct Case {
        std::string email;
        std::string name;
        bool valid;
    };
    const std::vector<Case> cases{
        {email254, "Acme", true},
        {"x" + email254, "Acme", false},
        {"a@b", "Acme", false},
        {"@b.c", "Acme", false},
        {"a b@c.d", "Acme", false},
        {" a@b.c", "Acme", false},
        {"a@b.c ", "Acme", false},
        {"a@@b.c", "Acme", false},
        {"ü@bé.de", "Acme", true},
        {"a@b.c", "   ", false},
        {"a@b.c", std::string(50, 'n'), true},
        {"a@b.c", " " + std::string(49, 'n') + " ", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ((AWSSignupDetails{c.email, c.name}.isValid()), c.valid) << c.email << "/" << c.name;
    EXPECT_THROW(AWSSignupDetails::decode(R"({"email":"a@b.c"})"), json::JsonError);
    EXPECT_EQ(AWSSignupDetails::decode(R"({"email":"a@b.c","accountName":"A"})"), (AWSSignupDetails{"a@b.c", "A"}));
}

}  // namespace
}  // namespace kelvo
