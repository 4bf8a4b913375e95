// The fake backend's own checks, through the CONNECT proxy with a raw TLS client that trusts
// only the test CA: signed requests, the refusals the real service makes, idempotent replays,
// scripted replies, the live-status ticket flow and the pairing endpoints.
#include <gtest/gtest.h>

#include <unistd.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>
#include <memory>
#include <nlohmann/json.hpp>

#include "KelvoCore/PairingInvitation.h"
#include "KelvoCore/ServerSession.h"
#include "KelvoCore/SessionCredentials.h"
#include "Platform/core/Clock.h"
#include "Platform/core/Crypto.h"
#include "tests/fakes/ConnectProxy.h"
#include "tests/fakes/FakeBackend.h"
#include "tests/fakes/TestPki.h"

using namespace kelvo;
using namespace kelvo::fakes;

namespace {

// Spins the event loop until done() holds; the deadline only guards against a hung test.
bool spinUntil(const std::function<bool()>& done, int limitMs = 10'000) {
    QDeadlineTimer deadline(limitMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

struct Reply {
    int status = 0;
    QByteArray head;
    QByteArray body;
    bool dropped = false;
    Json json() const { return Json::parse(body.toStdString()); }
};

// A device's signing key and the signed header it puts on a request, built by hand here so the
// fake's own message layout is checked against an independent copy.
struct Device {
    crypto::P256PrivateKey key = crypto::P256PrivateKey::generate();
    Bytes publicKey() const { return key.publicKey().x963(); }
    std::string keyId() const { return crypto::sha256Hex(ByteView(publicKey())); }
};

struct Signed {
    std::string installationId;
    std::string method = "GET";
    std::string path = "/session";
    std::string query;
    QByteArray body;
    std::string idempotencyKey;
    std::int64_t timestamp = 0;
    std::string nonce = crypto::hex(ByteView(crypto::randomBytes(16)));

    std::string bodyHash() const { return crypto::sha256Hex(asBytes(body.toStdString())); }
    std::string authorization(const Device& device) const {
        const auto message = "kelvo-control-v1\n" + installationId + "\n" + method + "\n" + path + "\n" + query + "\n" +
                             bodyHash() + "\n" + idempotencyKey + "\n" + std::to_string(timestamp) + "\n" + nonce;
        const auto signature = crypto::base64url(ByteView(device.key.sign(asBytes(message))));
        return "Kelvo " + device.keyId() + "." + std::to_string(timestamp) + "." + nonce + "." + signature;
    }
};

class FakeBackendTest : public ::testing::Test {
public:  // the table cases of a test call these helpers too
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "FakeBackendTests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
        pkiDir_ = new QTemporaryDir();
        pki_ = new TestPki(TestPki::create(pkiDir_->path(), {QStringLiteral("*.execute-api.us-west-2.amazonaws.com")},
                                           {QStringLiteral("--keyalg"), QStringLiteral("ec")}));
    }
    static void TearDownTestSuite() {
        delete pki_;
        delete pkiDir_;
    }

    void SetUp() override {
        backend_ = std::make_unique<FakeBackend>(pki_->serverConfiguration(), clock_);
        ASSERT_TRUE(backend_->listen());
        proxy_ = std::make_unique<ConnectProxy>();
        ASSERT_TRUE(proxy_->listen());
        backend_->routeThrough(*proxy_);
        backend_->installation().setCredentialMaterial(pki_->credentials());
        backend_->installation().pairDevice(device_.publicKey(), QStringLiteral("Test Mac"));
    }

    void TearDown() override {
        backend_.reset();
        proxy_.reset();
    }

    FakeInstallation& installation() { return backend_->installation(); }
    QString apiHost() const { return backend_->installation().options().apiHost; }
    QString pairingHost() const { return backend_->installation().options().pairingHost; }

    Signed signedRequest(const std::string& method, const std::string& path, QByteArray body = {}) {
        Signed s;
        s.installationId = installation().options().installationId;
        s.method = method;
        s.path = path;
        s.body = std::move(body);
        s.timestamp = static_cast<std::int64_t>(clock_.now());
        return s;
    }

    // Opens a TLS connection through the proxy to host:443, trusting only the test CA.
    std::unique_ptr<QSslSocket> connectTo(const QString& host) {
        auto socket = std::make_unique<QSslSocket>();
        socket->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy_->port()));
        socket->setSslConfiguration(pki_->clientConfiguration());
        socket->connectToHostEncrypted(host, 443);
        bool failed = false;
        QObject::connect(socket.get(), &QAbstractSocket::errorOccurred, [&failed] { failed = true; });
        spinUntil([&] { return socket->isEncrypted() || failed; });
        return socket;
    }

    // Sends one raw request and reads one reply (or notices the connection dropped).
    Reply exchange(QSslSocket& socket, const QByteArray& request) {
        socket.write(request);
        QByteArray data;
        Reply reply;
        spinUntil([&] {
            data += socket.readAll();
            const auto end = data.indexOf("\r\n\r\n");
            if (end >= 0) {
                const auto head = data.left(end);
                qsizetype length = 0;
                for (const auto& line : head.split('\n')) {
                    if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
                }
                if (data.size() >= end + 4 + length) {
                    reply.head = head;
                    reply.status = head.mid(9, 3).toInt();
                    reply.body = data.mid(end + 4, length);
                    return true;
                }
            }
            reply.dropped = socket.state() != QAbstractSocket::ConnectedState;
            return reply.dropped;
        });
        return reply;
    }

    static QByteArray rawRequest(const QString& host, const std::string& method, const std::string& target,
                                 const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& body) {
        QByteArray out = QByteArray::fromStdString(method) + ' ' + QByteArray::fromStdString(target) + " HTTP/1.1\r\n";
        out += "Host: " + host.toLatin1() + "\r\n";
        for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
        if (!body.isEmpty()) out += "Content-Type: application/json\r\n";
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        return out;
    }

    // Sends a request signed as s describes (the target may differ from what was signed).
    Reply send(const Signed& s, std::optional<std::string> target = {}, const Device* as = nullptr) {
        auto socket = connectTo(apiHost());
        if (!socket->isEncrypted()) return {};
        QList<QPair<QByteArray, QByteArray>> headers{
            {"Authorization", QByteArray::fromStdString(s.authorization(as ? *as : device_))},
            {"X-Kelvo-Body-SHA256", QByteArray::fromStdString(s.bodyHash())}};
        if (!s.idempotencyKey.empty()) headers.append({"Idempotency-Key", QByteArray::fromStdString(s.idempotencyKey)});
        const auto path = target.value_or(s.query.empty() ? s.path : s.path + "?" + s.query);
        return exchange(*socket, rawRequest(apiHost(), s.method, path, headers, s.body));
    }

    Reply sendSigned(const std::string& method, const std::string& path, QByteArray body = {},
                     std::string idempotencyKey = {}) {
        auto s = signedRequest(method, path, std::move(body));
        s.idempotencyKey = std::move(idempotencyKey);
        return send(s);
    }

    inline static QTemporaryDir* pkiDir_ = nullptr;
    inline static TestPki* pki_ = nullptr;
    ManualClock clock_{1'800'000'000.0};
    std::unique_ptr<ConnectProxy> proxy_;
    std::unique_ptr<FakeBackend> backend_;
    Device device_;
};

TEST_F(FakeBackendTest, SignedRequestPassesAndIsRecordedExactlyAsSent) {
    auto s = signedRequest("GET", "/session");
    s.query = "probe=a%2Fb&x";
    const auto reply = send(s);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const auto session = reply.json();
    EXPECT_EQ(session["serverState"], "stopped");
    EXPECT_EQ(session["desired"], "off");
    EXPECT_EQ(session["region"], "us-west-2");
    EXPECT_TRUE(session["revision"].is_number_integer());
    EXPECT_TRUE(reply.head.contains("apigw-requestid: "));

    ASSERT_EQ(backend_->requests().size(), 1);
    const auto& recorded = backend_->requests().first();
    EXPECT_EQ(recorded.host, apiHost());
    EXPECT_EQ(recorded.method, "GET");
    EXPECT_EQ(recorded.target, "/session?probe=a%2Fb&x");
    EXPECT_EQ(recorded.path, "/session");
    EXPECT_EQ(recorded.query, QByteArray("probe=a%2Fb&x"));
    EXPECT_EQ(recorded.header("x-kelvo-body-sha256"), QByteArray::fromStdString(s.bodyHash()));
    EXPECT_EQ(recorded.authorizedAs.toStdString(), device_.keyId());
    EXPECT_TRUE(recorded.authFailure.isEmpty());
    EXPECT_EQ(proxy_->tunnels(), QStringList{apiHost() + QStringLiteral(":443")});
}

TEST_F(FakeBackendTest, RefusesWhatTheRealServiceRefuses) {
    struct Case {
        const char* name;
        std::function<Reply(FakeBackendTest&)> run;
        QString message;
    };
    const std::vector<Case> cases = {
        {"body hash of another body",
         [](FakeBackendTest& t) {
             auto s = t.signedRequest("PUT", "/server-settings", R"({"fastConnection":true,"shutdownHours":2})");
             auto socket = t.connectTo(t.apiHost());
             return t.exchange(*socket,
                               rawRequest(t.apiHost(), "PUT", "/server-settings",
                                          {{"Authorization", QByteArray::fromStdString(s.authorization(t.device_))},
                                           {"X-Kelvo-Body-SHA256", QByteArray::fromStdString(s.bodyHash())}},
                                          R"({"fastConnection":true,"shutdownHours":3})"));
         },
         RequestVerifier::kBodyHash},
        {"key of a device that was never paired",
         [](FakeBackendTest& t) {
             Device stranger;
             return t.send(t.signedRequest("GET", "/session"), std::nullopt, &stranger);
         },
         RequestVerifier::kUnknownKey},
        {"time stamp more than five minutes old",
         [](FakeBackendTest& t) {
             auto s = t.signedRequest("GET", "/session");
             s.timestamp -= 301;
             return t.send(s);
         },
         RequestVerifier::kStale},
        {"time stamp from the future",
         [](FakeBackendTest& t) {
             auto s = t.signedRequest("GET", "/session");
             s.timestamp += 301;
             return t.send(s);
         },
         RequestVerifier::kStale},
        {"nonce used before",
         [](FakeBackendTest& t) {
             auto s = t.signedRequest("GET", "/session");
             EXPECT_EQ(t.send(s).status, 200);
             return t.send(s);
         },
         RequestVerifier::kNonceReused},
        {"path other than the one signed",
         [](FakeBackendTest& t) { return t.send(t.signedRequest("GET", "/session"), "/devices"); },
         RequestVerifier::kSignature},
        {"query added after signing",
         [](FakeBackendTest& t) { return t.send(t.signedRequest("GET", "/session"), "/session?x=1"); },
         RequestVerifier::kSignature},
        {"idempotency key not signed",
         [](FakeBackendTest& t) {
             auto s = t.signedRequest("POST", "/session", R"({"region":"us-west-2"})");
             auto socket = t.connectTo(t.apiHost());
             return t.exchange(*socket,
                               rawRequest(t.apiHost(), "POST", "/session",
                                          {{"Authorization", QByteArray::fromStdString(s.authorization(t.device_))},
                                           {"X-Kelvo-Body-SHA256", QByteArray::fromStdString(s.bodyHash())},
                                           {"Idempotency-Key", "added-later"}},
                                          s.body));
         },
         RequestVerifier::kSignature},
        {"revoked device",
         [](FakeBackendTest& t) {
             t.installation().revokeDevice(t.device_.keyId());
             return t.send(t.signedRequest("GET", "/session"));
         },
         RequestVerifier::kRevoked},
        {"no authorization",
         [](FakeBackendTest& t) {
             auto socket = t.connectTo(t.apiHost());
             return t.exchange(*socket, rawRequest(t.apiHost(), "GET", "/session", {}, {}));
         },
         RequestVerifier::kMissing},
        {"unknown bearer token",
         [](FakeBackendTest& t) {
             auto socket = t.connectTo(t.apiHost());
             return t.exchange(*socket,
                               rawRequest(t.apiHost(), "GET", "/session", {{"Authorization", "Bearer nope"}}, {}));
         },
         RequestVerifier::kBearer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const auto reply = c.run(*this);
        EXPECT_EQ(reply.status, 401);
        ASSERT_FALSE(reply.body.isEmpty());
        EXPECT_EQ(reply.json()["message"], c.message.toStdString());
        EXPECT_EQ(backend_->requests().last().authFailure, c.message);
        EXPECT_FALSE(installation().sessionId());  // nothing refused acted
    }
}

TEST_F(FakeBackendTest, AcceptsTimeStampsAtTheEdgeOfTheWindowAndKnownBearerTokens) {
    auto s = signedRequest("GET", "/session");
    s.timestamp -= 300;
    EXPECT_EQ(send(s).status, 200);

    installation().verifier().addBearerToken("legacy-token");
    auto socket = connectTo(apiHost());
    const auto reply =
        exchange(*socket, rawRequest(apiHost(), "GET", "/session", {{"Authorization", "Bearer legacy-token"}}, {}));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(backend_->requests().last().authorizedAs, QStringLiteral("bearer:legacy-token"));
}

TEST_F(FakeBackendTest, IdempotencyKeyReplaysTheFirstReply) {
    const QByteArray body = R"({"region":"us-west-2"})";
    // The first reply is lost after the server acted on it.
    backend_->script("POST", "/session", [] {
        CannedReply reply;
        reply.action = CannedReply::Action::ProcessThenDrop;
        return reply;
    }());
    EXPECT_TRUE(sendSigned("POST", "/session", body, "start-1").dropped);
    const auto revision = installation().revision();
    const auto sessionId = installation().sessionId();
    ASSERT_TRUE(sessionId);

    const auto again = sendSigned("POST", "/session", body, "start-1");
    const auto third = sendSigned("POST", "/session", body, "start-1");
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.body, third.body);
    EXPECT_EQ(again.json()["sessionId"], *sessionId);
    EXPECT_EQ(again.json()["serverState"], "starting");
    EXPECT_EQ(installation().revision(), revision);

    const auto reused = sendSigned("POST", "/session", R"({"region":"eu-central-1"})", "start-1");
    EXPECT_EQ(reused.status, 409);
}

TEST_F(FakeBackendTest, SessionRevisionsKeepIncreasingAcrossSessionsAndCredentialsUseTheTestPki) {
    installation().setServerAddress(QStringLiteral("198.51.100.7"));
    const auto first = sendSigned("POST", "/session", R"({"region":"us-west-2"})", "a");
    ASSERT_EQ(first.status, 200);
    const auto id = first.json()["sessionId"].get<std::string>();
    EXPECT_EQ(first.json()["joined"], true);
    EXPECT_FALSE(first.json().contains("connectionCredentials"));

    EXPECT_EQ(sendSigned("GET", "/session/" + id + "/credentials").status, 409);
    installation().setSessionReady();
    const auto credentials = sendSigned("GET", "/session/" + id + "/credentials");
    ASSERT_EQ(credentials.status, 200);
    const auto c = credentials.json();
    EXPECT_EQ(c["sessionId"], id);
    EXPECT_EQ(c["address"], "198.51.100.7");
    EXPECT_EQ(c["expiresAt"], first.json()["expiresAt"]);
    const auto text = QByteArray::fromStdString(c["credentials"].get<std::string>());
    EXPECT_TRUE(text.startsWith("<ca>\n-----BEGIN CERTIFICATE-----"));
    EXPECT_TRUE(text.contains(pki_->credentials().cert.trimmed()));
    EXPECT_TRUE(text.contains("<tls-crypt>\n"));
    EXPECT_TRUE(text.contains("-----BEGIN OpenVPN Static key V1-----"));
    EXPECT_TRUE(text.endsWith("</tls-crypt>\n"));
    // The application's own records accept what the fake hands out.
    const auto session = ServerSession::decode(sendSigned("GET", "/session").body.toStdString());
    EXPECT_NO_THROW(SessionCredentials::decode(credentials.body.toStdString()).validate(session, clock_.now()));

    const auto ended = sendSigned("DELETE", "/session/" + id);
    ASSERT_EQ(ended.status, 200);
    EXPECT_EQ(ended.json()["desired"], "off");
    installation().setSessionStopped();
    const auto second = sendSigned("POST", "/session", R"({"region":"us-west-2"})", "b");
    ASSERT_EQ(second.status, 200);
    EXPECT_NE(second.json()["sessionId"], id);
    EXPECT_GT(second.json()["revision"].get<std::int64_t>(), ended.json()["revision"].get<std::int64_t>());
    EXPECT_GT(ended.json()["revision"].get<std::int64_t>(), first.json()["revision"].get<std::int64_t>());
}

TEST_F(FakeBackendTest, ScriptedRepliesComeInOrderThenTheFakeAnswersItself) {
    const auto unconfirmed =
        CannedReply::message(503, QStringLiteral("Status is unconfirmed. Refresh and retry shortly."));
    backend_->script("GET", "/session", unconfirmed, 2);
    backend_->script("GET", "/devices", CannedReply::drop());
    backend_->script("GET", "/locations", CannedReply::hold());

    EXPECT_EQ(sendSigned("GET", "/session").status, 503);
    EXPECT_EQ(sendSigned("GET", "/session").body, unconfirmed.body);
    EXPECT_EQ(sendSigned("GET", "/session").status, 200);
    EXPECT_TRUE(sendSigned("GET", "/devices").dropped);
    EXPECT_EQ(sendSigned("GET", "/devices").json()["devices"][0]["current"], true);

    // A held reply goes out only when the test releases it; meanwhile nothing arrives.
    auto socket = connectTo(apiHost());
    auto s = signedRequest("GET", "/locations");
    socket->write(rawRequest(apiHost(), "GET", "/locations",
                             {{"Authorization", QByteArray::fromStdString(s.authorization(device_))},
                              {"X-Kelvo-Body-SHA256", QByteArray::fromStdString(s.bodyHash())}},
                             {}));
    ASSERT_TRUE(spinUntil([&] { return backend_->heldCount() == 1; }));
    EXPECT_EQ(socket->bytesAvailable(), 0);
    backend_->releaseHeld();
    const auto released = exchange(*socket, {});
    ASSERT_EQ(released.status, 200);
    EXPECT_EQ(released.json()["controlRegion"], "us-west-2");
    // The connection stays open for the next request, as HTTP/1.1 clients expect.
    auto next = signedRequest("GET", "/server-settings");
    const auto second =
        exchange(*socket, rawRequest(apiHost(), "GET", "/server-settings",
                                     {{"Authorization", QByteArray::fromStdString(next.authorization(device_))},
                                      {"X-Kelvo-Body-SHA256", QByteArray::fromStdString(next.bodyHash())}},
                                     {}));
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, R"({"fastConnection":false,"shutdownHours":1})");

    // A refused request does not use up a reply scripted for authorized ones.
    backend_->script("GET", "/server-settings", CannedReply::message(500, QStringLiteral("boom")));
    auto stale = signedRequest("GET", "/server-settings");
    stale.timestamp -= 1000;
    EXPECT_EQ(send(stale).status, 401);
    EXPECT_EQ(sendSigned("GET", "/server-settings").status, 500);
}

TEST_F(FakeBackendTest, LiveStatusTicketOpensASocketThatDeliversUpdates) {
    const auto ticketReply = sendSigned("POST", "/events/ticket");
    ASSERT_EQ(ticketReply.status, 200);
    const auto ticket = ticketReply.json()["ticket"].get<std::string>();
    const QUrl endpoint(QString::fromStdString(ticketReply.json()["url"].get<std::string>()));
    EXPECT_EQ(ticket.size(), 64u);
    EXPECT_EQ(endpoint.scheme(), QStringLiteral("wss"));
    EXPECT_TRUE(endpoint.host().endsWith(QStringLiteral(".execute-api.us-west-2.amazonaws.com")));
    EXPECT_EQ(endpoint.port(), -1);
    EXPECT_FALSE(endpoint.hasQuery());

    auto open = [&](const std::string& value) {
        auto socket = std::make_unique<QWebSocket>();
        socket->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy_->port()));
        socket->setSslConfiguration(pki_->clientConfiguration());
        QUrl url = endpoint;
        url.setQuery(QStringLiteral("ticket=") + QString::fromStdString(value));
        socket->open(url);
        return socket;
    };
    auto socket = open(ticket);
    QList<QByteArray> received;
    QObject::connect(socket.get(), &QWebSocket::textMessageReceived,
                     [&](const QString& message) { received.append(message.toUtf8()); });
    ASSERT_TRUE(spinUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; }));
    socket->sendTextMessage(QStringLiteral(R"({"action":"subscribe"})"));
    ASSERT_TRUE(spinUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(backend_->liveMessages(), QList<QByteArray>{R"({"action":"subscribe"})"});
    const auto first = Json::parse(received[0].toStdString());
    EXPECT_EQ(first["type"], "session");
    EXPECT_EQ(first["session"]["serverState"], "stopped");

    EXPECT_EQ(sendSigned("POST", "/session", R"({"region":"us-west-2"})", "go").status, 200);
    installation().setSessionReady(QStringLiteral("192.0.2.44"));
    ASSERT_TRUE(spinUntil([&] { return received.size() == 3; }));
    const auto starting = Json::parse(received[1].toStdString());
    const auto ready = Json::parse(received[2].toStdString());
    EXPECT_EQ(starting["session"]["serverState"], "starting");
    EXPECT_EQ(ready["session"]["serverState"], "ready");
    EXPECT_EQ(ready["session"]["publicIp"], "192.0.2.44");
    EXPECT_EQ(ready["session"]["joined"], true);
    EXPECT_GT(ready["session"]["revision"].get<std::int64_t>(), starting["session"]["revision"].get<std::int64_t>());
    for (const auto& message : received)
        EXPECT_NO_THROW(ServerSession::fromJson(Json::parse(message.toStdString())["session"]));

    // A ticket opens one socket only.
    auto second = open(ticket);
    bool refused = false;
    QObject::connect(second.get(), &QWebSocket::disconnected, [&] { refused = true; });
    ASSERT_TRUE(spinUntil([&] { return refused || second->state() == QAbstractSocket::ConnectedState; }));
    EXPECT_TRUE(refused);
    EXPECT_EQ(backend_->requests().last().authFailure, QStringLiteral("Forbidden"));

    // A removed device's channel is closed at the next change.
    bool closed = false;
    QObject::connect(socket.get(), &QWebSocket::disconnected, [&] { closed = true; });
    installation().revokeDevice(device_.keyId());
    ASSERT_TRUE(spinUntil([&] { return closed; }));
    EXPECT_EQ(socket->closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    EXPECT_EQ(received.size(), 3);

    installation().setLiveStatusAvailable(false);
    installation().pairDevice(device_.publicKey(), QStringLiteral("Test Mac"));
    EXPECT_EQ(sendSigned("POST", "/events/ticket").status, 404);
}

TEST_F(FakeBackendTest, PairingWindowProposalAndApprovalPairANewDevice) {
    auto get = [&](const std::string& path) {
        auto socket = connectTo(pairingHost());
        return exchange(*socket, rawRequest(pairingHost(), "GET", path, {}, {}));
    };
    EXPECT_EQ(get("/api/window").status, 404);

    const auto opened = sendSigned("POST", "/pairing/window");
    ASSERT_EQ(opened.status, 200);
    const auto windowId = opened.json()["windowId"].get<std::string>();
    EXPECT_EQ(opened.json()["state"], "open");
    EXPECT_EQ(opened.json()["pageURL"], backend_->pairingURL().toStdString());

    const auto invitation = get("/api/window");
    ASSERT_EQ(invitation.status, 200);
    const auto document = invitation.json();
    EXPECT_EQ(document["type"], "kelvo-pairing");
    EXPECT_EQ(document["protocolVersion"], 1);
    EXPECT_EQ(document["windowId"], windowId);
    EXPECT_EQ(document["apiURL"], backend_->apiURL().toStdString());
    EXPECT_LE(document["expiresAt"].get<double>(), clock_.now() + 1890);
    EXPECT_NO_THROW(PairingInvitation::parse(invitation.body.toStdString(), clock_.now()));

    Device phone;
    const std::string proposalId = "6f1d3c2a-8b4e-4f60-9a7d-0c5e1b2a3f4d";
    const auto publicKey = crypto::base64url(ByteView(phone.publicKey()));
    auto propose = [&](const Device& signer) {
        const auto message = "kelvo-enroll-v1\n" + installation().options().installationId + "\n" + windowId + "\n" +
                             proposalId + "\n" + publicKey;
        Json body{{"name", "Phone"},
                  {"windowId", windowId},
                  {"proposalId", proposalId},
                  {"publicKey", publicKey},
                  {"signature", crypto::base64url(ByteView(signer.key.sign(asBytes(message))))}};
        auto socket = connectTo(pairingHost());
        return exchange(
            *socket, rawRequest(pairingHost(), "POST", "/api/proposals", {}, QByteArray::fromStdString(body.dump())));
    };
    EXPECT_EQ(propose(device_).status, 403);  // signed by another key than the one proposed
    EXPECT_EQ(propose(phone).status, 201);

    const auto status = sendSigned("GET", "/pairing/window").json();
    ASSERT_EQ(status["proposals"].size(), 1u);
    const auto proposal = status["proposals"][0];
    EXPECT_EQ(proposal["keyId"], phone.keyId());
    const auto code = crypto::sha256Hex("kelvo-pair-code-v1\n" + installation().options().installationId + "\n" +
                                        windowId + "\n" + phone.keyId());
    auto expected = QString::fromStdString(code.substr(0, 12)).toUpper();
    expected.insert(8, QLatin1Char(' ')).insert(4, QLatin1Char(' '));
    EXPECT_EQ(proposal["verificationCode"], expected.toStdString());

    // The new device is refused until a paired device approves it.
    EXPECT_EQ(send(signedRequest("GET", "/session"), std::nullopt, &phone).status, 401);
    Json approval{{"windowId", windowId}, {"proposalId", proposalId}, {"keyId", phone.keyId()}};
    EXPECT_EQ(sendSigned("POST", "/pairing/approve", QByteArray::fromStdString(approval.dump())).status, 204);
    EXPECT_EQ(send(signedRequest("GET", "/session"), std::nullopt, &phone).status, 200);
    EXPECT_EQ(sendSigned("GET", "/devices").json()["devices"].size(), 2u);
}

TEST_F(FakeBackendTest, ProxyRefusesHostsWithoutARoute) {
    auto socket = connectTo(QStringLiteral("elsewhere.example.com"));
    EXPECT_FALSE(socket->isEncrypted());
    EXPECT_EQ(proxy_->refused(), QStringList{QStringLiteral("elsewhere.example.com:443")});
}

TEST_F(FakeBackendTest, LocationSwitchStagesATargetWhoseCredentialsComeBeforeTheCommit) {
    installation().setAutoAdvance(true);
    installation().setServerAddress(QStringLiteral("198.51.100.20"));
    const auto started = sendSigned("POST", "/session", R"({"region":"us-west-2"})", "s");
    const auto source = started.json()["sessionId"].get<std::string>();
    ASSERT_EQ(sendSigned("GET", "/session").json()["serverState"], "ready");
    installation().setAutoAdvance(false);

    const auto staged = sendSigned("POST", "/session/" + source + "/switch", R"({"region":"eu-central-1"})", "w");
    ASSERT_EQ(staged.status, 200) << staged.body.toStdString();
    const auto move = staged.json()["locationSwitch"];
    EXPECT_EQ(move["sourceSessionId"], source);
    EXPECT_EQ(move["phase"], "preparing");
    EXPECT_EQ(move["currentDevice"], true);
    EXPECT_EQ(move["target"]["region"], "eu-central-1");
    const auto switchId = move["id"].get<std::string>();
    EXPECT_EQ(staged.json()["lastSwitchId"], switchId);
    EXPECT_EQ(move["target"]["sessionId"], switchId);

    EXPECT_EQ(sendSigned("GET", "/switch/" + switchId + "/credentials").status, 409);
    EXPECT_EQ(sendSigned("POST", "/switch/" + switchId + "/commit").status, 409);
    installation().setSwitchReady(QStringLiteral("203.0.113.99"));
    const auto credentials = sendSigned("GET", "/switch/" + switchId + "/credentials");
    ASSERT_EQ(credentials.status, 200);
    EXPECT_EQ(credentials.json()["sessionId"], move["target"]["sessionId"]);
    EXPECT_EQ(credentials.json()["address"], "203.0.113.99");

    const auto committed = sendSigned("POST", "/switch/" + switchId + "/commit").json();
    EXPECT_EQ(committed["sessionId"], move["target"]["sessionId"]);
    EXPECT_EQ(committed["region"], "eu-central-1");
    EXPECT_EQ(committed["publicIp"], "203.0.113.99");
    EXPECT_FALSE(committed.contains("locationSwitch"));
    EXPECT_EQ(sendSigned("DELETE", "/switch/" + switchId).status, 404);
}

// The process-level route: a Qt program with the system's proxy and trust settings reaches the
// fakes by their real names only inside run-with-test-ca, and the machine's trust store stays
// as it was.
TEST_F(FakeBackendTest, RunWithTestCaLetsAProcessTrustTheTestCaThroughTheProxy) {
    if (::geteuid() != 0 ||
        QProcess::execute(QStringLiteral("unshare"), {QStringLiteral("--mount"), QStringLiteral("true")}) != 0) {
        GTEST_SKIP() << "needs root and unshare for a private mount namespace";
    }
    const auto probe = QCoreApplication::applicationDirPath() + QStringLiteral("/probe-client");
    const auto wrapper = TestPki::sourceDirectory() + QStringLiteral("/tests/fakes/run-with-test-ca");
    auto run = [&](const QString& program, const QStringList& arguments, const QProcessEnvironment& environment) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        EXPECT_TRUE(spinUntil([&] { return process.state() == QProcess::NotRunning; }, 30'000));
        return std::make_pair(process.exitCode(), process.readAll());
    };
    auto environment = QProcessEnvironment::systemEnvironment();
    for (const auto* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
        environment.remove(QString::fromLatin1(name));
    }
    const auto windowId = installation().openPairingWindow();
    const auto windowURL = backend_->pairingURL() + QStringLiteral("/api/window");
    const QStringList wrapped{QStringLiteral("--ca"), pki_->caPath(), QStringLiteral("--proxy"), proxy_->url(),
                              QStringLiteral("--")};

    const auto [status, output] = run(wrapper, wrapped + QStringList{probe, windowURL}, environment);
    EXPECT_EQ(status, 0) << output.toStdString();
    EXPECT_TRUE(output.startsWith("200 {")) << output.toStdString();
    EXPECT_TRUE(output.contains(QByteArray::fromStdString(windowId)));

    // The WebSocket goes through the proxy and the same trust: the fake sees its handshake.
    const auto socketURL = QStringLiteral("wss://") + installation().options().liveHost +
                           installation().options().livePath + QStringLiteral("?ticket=") +
                           QString(64, QLatin1Char('0'));
    run(wrapper, wrapped + QStringList{probe, QStringLiteral("--websocket"), socketURL}, environment);
    const auto& last = backend_->requests().last();
    EXPECT_EQ(last.host, installation().options().liveHost);
    EXPECT_EQ(last.authFailure, QStringLiteral("Forbidden"));

    // Outside the wrapper the test CA is not trusted, even through the proxy.
    auto proxied = environment;
    proxied.insert(QStringLiteral("https_proxy"), proxy_->url());
    const auto requestsBefore = backend_->requests().size();
    const auto [plainStatus, plainOutput] = run(probe, {windowURL}, proxied);
    EXPECT_NE(plainStatus, 0) << plainOutput.toStdString();
    EXPECT_EQ(backend_->requests().size(), requestsBefore);
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/etc/ssl/certs/kelvo-test-ca.pem")));
}

}  // namespace
