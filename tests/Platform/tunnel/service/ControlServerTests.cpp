// The service's socket: requests and replies line by line, status pushed to subscribers, bad
// lines answered without harm, and peers that are neither root nor in the group refused.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Platform/core/Log.h"
#include "Platform/tunnel/service/ControlServer.h"
#include "tests/Platform/tunnel/service/ServiceFakes.h"
#include "tests/Platform/tunnel/service/SocketClient.h"
#include "tests/Platform/tunnel/service/TestAccounts.h"
#include "tests/Platform/tunnel/service/WireConfiguration.h"

namespace kelvo::tunnel {
namespace {

using Json = nlohmann::ordered_json;
using testing::Client;

// Each test calls start() itself, so it can first set maxPendingOutput_ or diagnosticLines_, which
// start() reads when it builds the server's options. TearDown closes the server on the queue and
// removes the temporary folder.
class ControlServerTest : public ::testing::Test {
protected:
    // Builds a controller with a fake provider and environment, and a ControlServer on a socket in
    // a fresh /tmp folder, both on one serial queue. group is handed to the server as the group
    // whose members are admitted besides root; perUser becomes the server's connection limit per
    // uid.
    void start(std::optional<gid_t> group = std::nullopt, std::size_t perUser = 32) {
        // mkdtemp fills in the six X's in place and returns null when it cannot make the folder.
        char templ[] = "/tmp/kelvo-socket-XXXXXX";
        ASSERT_TRUE(::mkdtemp(templ));
        directory_ = templ;
        ::chmod(directory_.c_str(), 0755);
        // The controller and the server share this queue; tests call queue_->sync with an empty
        // task to wait until the work already posted to it is done.
        queue_ = SerialQueue::make("vpn.service.test");
        TunnelController::Options c;
        c.queue = queue_;
        c.store = std::make_shared<ConfigurationStore>(directory_ / "configurations.json");
        c.providerIdentifier = "org.brindlevpn.BrindleVPN.tunnel";
        // Each provider the controller asks for is kept in provider_, so a test can read the start
        // options it got and complete its start. The uid passed in is not looked at.
        c.providers = [this](uid_t) { return provider_ = std::make_shared<testing::FakeProvider>(); };
        c.environments = [] { return std::make_shared<testing::FakeEnvironment>(); };
        controller_ = TunnelController::make(c);
        ControlServer::Options s;
        s.socketPath = directory_ / "run" / "tunnel.sock";
        s.group = group;
        s.queue = queue_;
        s.controller = controller_;
        s.identifier = "org.brindlevpn.BrindleVPN.tunnel";
        s.version = "1.0.0";
        s.build = "7";
        s.maxConnectionsPerUser = perUser;
        // Set only when a test gave a bound before start(); otherwise the server keeps its own
        // default.
        if (maxPendingOutput_) s.maxPendingOutput = *maxPendingOutput_;
        // The server's deadlines run on the manual timer driver, so time moves only when a test
        // calls timers_.advance; a silent connection is never closed by real time passing.
        s.timers = &timers_;
        // Empty unless a diagnostics test set it before start().
        s.diagnosticLines = diagnosticLines_;
        server_ = ControlServer::make(s);
        // The observer is set on the queue and forwards every status change of the controller to
        // the server's broadcast. server_ is assigned before this task is queued, so the lambda
        // finds it set.
        queue_->sync([this] {
            controller_->setStatusObserver(
                [this](const std::string& id, VPNStatus status) { server_->broadcastStatus(id, status); });
        });
        // The server is started last, once the observer is in place.
        server_->start();
    }
    // server_ is null when a test skipped before start(), and then there is nothing to close.
    void TearDown() override {
        if (server_) queue_->sync([this] { server_->close(); });
        std::filesystem::remove_all(directory_);
    }
    // Must match s.socketPath in start().
    std::filesystem::path socket() const { return directory_ / "run" / "tunnel.sock"; }

    // One configuration for every save here; its description "Brindle VPN" is what a later test
    // checks to see that a foreign save changed nothing.
    static Json configuration() {
        return testing::wireConfiguration("192.0.2.1", {{"address", "192.0.2.1"}, {"sessionId", "S"}}, "Brindle VPN");
    }

    // Unset: start() leaves the server's default bound.
    std::optional<std::size_t> maxPendingOutput_;
    // clock_ is declared before timers_ because members are built in declaration order and timers_
    // takes the clock in its constructor.
    ManualClock clock_;
    ManualTimerDriver timers_{clock_};
    std::filesystem::path directory_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<TunnelController> controller_;
    std::shared_ptr<ControlServer> server_;
    // The most recent provider the controller made; null until a tunnel is started.
    std::shared_ptr<testing::FakeProvider> provider_;
    // Called with the owner's uid and a generation; returns the lines of that diagnostics file.
    std::function<std::vector<std::string>(uid_t, int)> diagnosticLines_;
};

TEST_F(ControlServerTest, ServesTheTunnelAndPushesItsStatusToSubscribers) {
    start();
    struct stat info {};
    ASSERT_EQ(::stat(socket().c_str(), &info), 0);
    // The socket's own permissions admit only its owner and group; tests of the service's own
    // checks open it to everybody first.
    EXPECT_EQ(info.st_mode & 0777, 0660u);

    Client app(socket());
    Client watcher(socket());
    ASSERT_TRUE(app.connected());
    // version answers with protocol 1 and the version and identifier passed in the options.
    auto version = app.request("version");
    EXPECT_EQ(version["result"]["protocol"], 1);
    EXPECT_EQ(version["result"]["version"], "1.0.0");
    EXPECT_EQ(version["result"]["identifier"], "org.brindlevpn.BrindleVPN.tunnel");
    // A subscribe answers with an empty object; after it the watcher gets status events as lines
    // of their own, without asking.
    EXPECT_EQ(watcher.request("subscribe")["result"], Json::object());

    auto saved = app.request("save", {{"configuration", configuration()}});
    // Saving gives the configuration its id, which every later request names.
    std::string id = saved["result"]["configuration"]["id"];
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(app.request("loadAll")["result"]["configurations"].size(), 1u);

    // The credentials travel as base64 data; the provider receives them decoded to bytes, as the
    // check on startOptions below shows.
    auto started =
        app.request("start", {{"configurationId", id}, {"options", {{"KelvoSessionCredentials", {{"data", "e30="}}}}}});
    EXPECT_EQ(started["result"], Json::object());
    // The first line the watcher gets is the status event this start caused.
    auto event = Json::parse(watcher.line());
    EXPECT_EQ(event["event"], "status");
    EXPECT_EQ(event["configurationId"], id);
    EXPECT_EQ(event["status"], 2);
    EXPECT_EQ(std::get<Bytes>(provider_->startOptions->at("KelvoSessionCredentials")), toBytes("{}"));

    // Ending the fake provider's start with an error makes two more status events reach the
    // watcher and leaves the error for lastError.
    provider_->startCompletion(TunnelError("Carrack", 6, "Can’t connect to the VPN. Try again."));
    EXPECT_EQ(Json::parse(watcher.line())["status"], 5);
    EXPECT_EQ(Json::parse(watcher.line())["status"], 1);
    EXPECT_EQ(app.request("status", {{"configurationId", id}})["result"]["status"], 1);
    auto last = app.request("lastError", {{"configurationId", id}})["result"]["error"];
    EXPECT_EQ(last["domain"], "Carrack");
    EXPECT_EQ(last["code"], 6);

    // A socket that is still served cannot be taken over by a second service.
    ControlServer::Options again;
    // Only the path, queue and controller are given; making this second server fails with
    // system_error because the first one still serves the path.
    again.socketPath = socket();
    again.queue = queue_;
    again.controller = controller_;
    EXPECT_THROW(ControlServer::make(again), std::system_error);
}

TEST_F(ControlServerTest, AClientThatReadsLateHoldsOneReplyAtMostAndGetsThemAll) {
    // A 64 KiB bound on output held for one connection, set before start() reads it.
    maxPendingOutput_ = 64 * 1024;
    start();
    Json large = Json::object();
    // Five values of 4000 characters make each loadAll reply carry about 20 KB.
    for (int i = 0; i < 5; ++i) large["k" + std::to_string(i)] = std::string(4000, 'x');
    Client app(socket());
    ASSERT_TRUE(
        app.request("save", {{"configuration", testing::wireConfiguration("192.0.2.1", large)}}).contains("result"));

    // Forty replies of 20 KB each are far more than the socket and the bound take together: the
    // service reads the next request only once the last reply is out.
    std::string requests;
    // Forty loadAll requests with ids 1 to 40, all sent in a single write before any reply is
    // read.
    for (int id = 1; id <= 40; ++id)
        requests += R"({"v":1,"id":)" + std::to_string(id) + R"(,"method":"loadAll"})" + "\n";
    app.send(requests);
    // The pause lets the service write until the socket and its bound are full while the client
    // reads nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Every reply must arrive, in order and with its own id; an empty line would mean the service
    // gave up on the slow reader.
    for (int id = 1; id <= 40; ++id) {
        const auto line = app.line();
        ASSERT_FALSE(line.empty()) << "the connection was closed before reply " << id;
        const auto reply = Json::parse(line);
        EXPECT_EQ(reply["id"], id);
        EXPECT_EQ(reply["result"]["configurations"].size(), 1u);
    }
    // The connection still serves requests after the backlog is drained.
    EXPECT_EQ(app.request("version")["result"]["protocol"], 1);
}

TEST_F(ControlServerTest, BadLinesGetAnErrorAndChangeNothing) {
    start();
    Client app(socket());
    // No id can be read from a line that is not JSON, so the reply's id is null; the error code is
    // 1.
    app.send("not json\n");
    auto reply = Json::parse(app.line());
    EXPECT_TRUE(reply["id"].is_null());
    EXPECT_EQ(reply["error"]["code"], 1);
    auto missing = app.request("stop", {{"configurationId", "NOPE"}});
    EXPECT_EQ(missing["result"], Json::object());  // a stop of a tunnel that is down does nothing
    // Unlike stop, removing an id that does not exist is an error, code 6.
    auto unknown = app.request("remove", {{"configurationId", "NOPE"}});
    EXPECT_EQ(unknown["error"]["code"], 6);
    auto root = app.request("sleep");  // the test runs as root, which may
    EXPECT_EQ(root["result"], Json::object());
    // None of the requests above saved anything.
    EXPECT_TRUE(app.request("loadAll")["result"]["configurations"].empty());

    // A line past the limit ends the connection after its error.
    Client flood(socket());
    // No newline, and 100 bytes past service::maxLineBytes, so the line can never end within the
    // limit.
    flood.send(std::string(service::maxLineBytes + 100, 'x'));
    auto tooLong = Json::parse(flood.line());
    EXPECT_EQ(tooLong["error"]["code"], 9);
    // After the error with code 9, an empty line means the service closed the connection.
    EXPECT_EQ(flood.line(), "");
}

TEST_F(ControlServerTest, RefusesPeersOutsideTheGroupAndLetsOnlyRootStandInForTheMachine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // TestGroup and TestUser make a group and a member of it for the test; made() tells whether
    // that worked.
    testing::TestGroup group;
    testing::TestUser member("cm", group.name());
    ASSERT_TRUE(group.made() && member.made());
    // Members of this group are admitted besides root.
    start(group.gid());
    // Open the socket to everybody, so the service's own check is what refuses.
    ::chmod(socket().parent_path().c_str(), 0755);
    ::chmod(socket().c_str(), 0666);

    // nobody's groups do not hold the service's.
    int outsider = testing::runAs(65534, 65534, [&] {
        // The connect itself succeeds; the refusal comes as a line with error code 5, after which
        // the service closes.
        Client client(socket());
        if (!client.connected()) return 2;
        auto line = client.line();
        if (line.empty()) return 5;
        auto reply = Json::parse(line);
        if (reply["error"]["code"] != 5) return 3;
        return client.line().empty() ? 0 : 4;  // and the connection is closed
    });
    EXPECT_EQ(outsider, 0);

    // A member may use the socket, but sleep is refused with code 5, while root's sleep earlier in
    // BadLinesGetAnErrorAndChangeNothing succeeded.
    int admitted = testing::runAs(member, [&] {
        Client client(socket());
        if (client.request("version")["result"]["protocol"] != 1) return 2;
        if (client.request("sleep")["error"]["code"] != 5) return 3;
        return 0;
    });
    EXPECT_EQ(admitted, 0);
}

TEST_F(ControlServerTest, ConnectionsThatSendNoCompleteRequestInTimeAreClosed) {
    start();
    // silent sends nothing at all; trickling sends part of a request with no newline, so neither
    // ever completes a line.
    Client silent(socket());
    Client trickling(socket());
    trickling.send(R"({"v":1,"id":1,)");
    Client working(socket());
    // working completes a request, and its next partial request, two lines down, does not arm a
    // deadline again.
    EXPECT_EQ(working.request("version")["result"]["protocol"], 1);
    working.send(R"({"v":1,)");  // a second request under way
    working.send(R"("id":2,"method":"subscribe"})"
                 "\n");
    EXPECT_EQ(Json::parse(working.line())["result"], Json::object());
    Client subscribed(socket());
    EXPECT_EQ(subscribed.request("subscribe")["result"], Json::object());

    // The two deadlines of the first connections are running; the others have none (a reply
    // may leave before the service is done with its line: the queue tells when it is).
    queue_->sync([] {});
    // Exactly two deadlines are armed: those of silent and trickling; working and subscribed have
    // none.
    EXPECT_EQ(timers_.armedCount(), 2u);
    // Ten seconds on the manual clock make both deadlines fire.
    timers_.advance(std::chrono::seconds(10));
    EXPECT_TRUE(silent.closedByService());
    EXPECT_TRUE(trickling.closedByService());

    // Connections that did their part stay as long as they like.
    timers_.advance(std::chrono::hours(1));
    EXPECT_EQ(working.request("version")["result"]["protocol"], 1);
    EXPECT_EQ(subscribed.request("status", {{"configurationId", "X"}})["result"]["status"], 0);
}

TEST_F(ControlServerTest, ConnectionsAreCountedPerUserAndRootIsAlwaysAdmitted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    testing::TestGroup group;
    testing::TestUser member("cm", group.name());
    ASSERT_TRUE(group.made() && member.made());
    // Each user but root may hold two connections at once.
    start(group.gid(), 2);
    ::chmod(socket().parent_path().c_str(), 0755);
    ::chmod(socket().c_str(), 0666);

    // Root is not counted.
    std::vector<std::unique_ptr<Client>> roots;
    // Four root connections, twice the limit, are all served.
    for (int i = 0; i < 4; ++i) roots.push_back(std::make_unique<Client>(socket()));
    for (auto& client : roots) EXPECT_EQ(client->request("version")["result"]["protocol"], 1);

    EXPECT_EQ(testing::runAs(member,
                             [&] {
                                 // The member's two connections fill its share, so the third is
                                 // answered with error code 13 and then closed.
                                 Client first(socket()), second(socket());
                                 if (first.request("version")["result"]["protocol"] != 1) return 1;
                                 if (second.request("version")["result"]["protocol"] != 1) return 2;
                                 Client third(socket());
                                 auto refusal = Json::parse(third.line());
                                 if (refusal["error"]["code"] != 13) return 3;
                                 return third.closedByService() ? 0 : 4;
                             }),
              0);
    // A closed connection gives its place back (once the service has seen it close).
    EXPECT_EQ(testing::runAs(member,
                             [&] {
                                 // The clients of the body above closed when it returned, but the
                                 // service frees their places only once it sees them close, so
                                 // this retries up to 100 times, 10 ms apart, before it fails.
                                 for (int attempt = 0; attempt < 100; ++attempt) {
                                     Client again(socket()), alongside(socket());
                                     if (again.request("version")["result"]["protocol"] == 1 &&
                                         alongside.request("version")["result"]["protocol"] == 1)
                                         return 0;
                                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                 }
                                 return 1;
                             }),
              0);
}

// A connection made as the user and group: the peer credentials of a Unix socket are those of
// the connecting call, so the test process takes the identity only for the connect.
std::unique_ptr<Client> connectAs(const std::filesystem::path& socket, uid_t uid, gid_t gid) {
    // The group is changed first, because once the effective uid is no longer root the process
    // could no longer change its group; root is taken back in the opposite order for the same
    // reason. Null when the identity could not be taken.
    if (::setegid(gid) != 0 || ::seteuid(uid) != 0) return nullptr;
    auto client = std::make_unique<Client>(socket);
    // Without root back, the rest of the test would run as the other user, so the process stops at
    // once.
    if (::seteuid(0) != 0 || ::setegid(0) != 0) std::abort();
    return client;
}

// Messages of the socket's log, kept while the test runs.
class SocketLog : public log::Sink {
public:
    // Installs itself as the log sink with a deleter that does nothing, since the object lives on
    // the test's stack; the destructor puts the previous sink back.
    SocketLog() : previous_(log::sink()) {
        log::setSink(std::shared_ptr<log::Sink>(this, [](log::Sink*) {}));
    }
    ~SocketLog() override { log::setSink(previous_); }
    // Only records of category Socket are kept; the lock is there because the server may log from
    // another thread than the test's.
    void write(const log::Record& record) override {
        std::lock_guard guard(mutex_);
        if (record.category == "Socket") lines_.emplace_back(record.message);
    }
    // Returns a copy taken under the lock.
    std::vector<std::string> lines() {
        std::lock_guard guard(mutex_);
        return lines_;
    }

private:
    std::shared_ptr<log::Sink> previous_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A member that keeps reconnecting past its share must not hide the refused attempts of others in
// the count of an interval: its report says whose they were and why.
TEST_F(ControlServerTest, TheReportOfAnIntervalsRefusalsSaysWhoseTheyWereAndWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    testing::TestGroup group;
    testing::TestUser member("cm", group.name());
    ASSERT_TRUE(group.made() && member.made());
    SocketLog log;
    // One connection per user, so a single held connection fills the member's share.
    start(group.gid(), 1);
    ::chmod(socket().parent_path().c_str(), 0755);
    ::chmod(socket().c_str(), 0666);
    // Connects as the given uid and gid and is true only when the one reply carries the expected
    // error code and the service then closes.
    const auto refused = [&](uid_t uid, gid_t gid, int code) {
        auto client = connectAs(socket(), uid, gid);
        if (!client || !client->connected()) return false;
        const auto line = client->line();
        return !line.empty() && Json::parse(line)["error"]["code"] == code && client->closedByService();
    };
    // This connection takes the member's only place, so each further attempt of the member is
    // refused with code 13.
    auto held = connectAs(socket(), member.uid(), member.gid());
    ASSERT_TRUE(held);
    ASSERT_EQ(held->request("version")["result"]["protocol"], 1);

    // The time does not move: the first refusal is logged, the others wait for the interval's end.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(refused(member.uid(), member.gid(), 13));
    // uid 65534 is not in the group and is refused with code 5.
    ASSERT_TRUE(refused(65534, 65534, 5));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(refused(member.uid(), member.gid(), 13));
    ASSERT_TRUE(refused(65534, 65534, 5));
    // Lets the queue finish the logging of the refusals above.
    queue_->sync([] {});
    const auto memberUid = std::to_string(member.uid());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Refused a connection from uid " + memberUid +
                                                    ", which holds too many already"});
    // One second ends the interval, and the service reports the refusals it held back.
    timers_.advance(std::chrono::seconds(1));
    queue_->sync([] {});
    // The member was refused 10 times and uid 65534 twice, 12 in all; the first was logged at
    // once, which leaves 11, 9 of them the member's and 2 of 65534's.
    EXPECT_EQ(log.lines().back(), "Refused 11 more connections since the last report (uid " + memberUid +
                                      ": 9 too many connections; uid 65534: 2 not a member)");
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(ControlServerTest, EachUserReachesOnlyItsOwnConfigurationsAndRootReachesAll) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    testing::TestGroup group;
    // Two members of the same group, to check that membership alone gives no reach into another
    // member's configurations.
    testing::TestUser aliceUser("ca", group.name()), bobUser("cb", group.name());
    ASSERT_TRUE(group.made() && aliceUser.made() && bobUser.made());
    start(group.gid());
    // Made as the test process itself, so this connection is root's.
    Client root(socket());
    auto alice = connectAs(socket(), aliceUser.uid(), aliceUser.gid());
    auto bob = connectAs(socket(), bobUser.uid(), bobUser.gid());
    ASSERT_TRUE(alice && alice->connected() && bob && bob->connected());
    auto idOf = [](const Json& reply) { return reply["result"]["configuration"]["id"].get<std::string>(); };
    // All three save the same configuration and each gets an id of its own.
    const auto rootId = idOf(root.request("save", {{"configuration", configuration()}}));
    const auto aliceId = idOf(alice->request("save", {{"configuration", configuration()}}));
    const auto bobId = idOf(bob->request("save", {{"configuration", configuration()}}));
    auto ids = [](Client& client) {
        std::vector<std::string> out;
        const auto reply = client.request("loadAll");
        for (const auto& c : reply["result"]["configurations"]) out.push_back(c["id"]);
        return out;
    };
    // loadAll lists only the caller's own configurations, root's included, although root reaches
    // others by their id.
    EXPECT_EQ(ids(*alice), std::vector<std::string>{aliceId});
    EXPECT_EQ(ids(*bob), std::vector<std::string>{bobId});
    EXPECT_EQ(ids(root), std::vector<std::string>{rootId});

    for (auto* client : {&root, alice.get(), bob.get()})
        ASSERT_EQ(client->request("subscribe")["result"], Json::object());
    const Json credentials = {{"KelvoSessionCredentials", {{"data", "e30="}}}};
    ASSERT_EQ(bob->request("start", {{"configurationId", bobId}, {"options", credentials}})["result"], Json::object());
    // Bob's start reaches Bob and root as events; Alice gets none, as checked further down.
    EXPECT_EQ(bob->nextEvent()["status"], 2);
    EXPECT_EQ(root.nextEvent()["status"], 2);

    // To another member, Bob's configuration does not exist; his tunnel runs on.
    auto bobs = configuration();
    bobs["id"] = bobId;
    bobs["localizedDescription"] = "Alice’s now";
    struct Case {
        const char* method;
        Json params;
        Json reply;  // the result, or the error's code
    };
    // save, remove and start of Bob's id give Alice code 6, as for an id that does not exist;
    // stop, status and lastError answer her as they would for an unknown id.
    const std::vector<Case> cases = {
        {"save", {{"configuration", bobs}}, 6},
        {"remove", {{"configurationId", bobId}}, 6},
        {"start", {{"configurationId", bobId}, {"options", credentials}}, 6},
        {"stop", {{"configurationId", bobId}}, {{"result", Json::object()}}},
        {"status", {{"configurationId", bobId}}, {{"result", {{"status", 0}}}}},
        {"lastError", {{"configurationId", bobId}}, {{"result", {{"error", nullptr}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto reply = alice->request(c.method, c.params);
        if (c.reply.is_number())
            EXPECT_EQ(reply["error"]["code"], c.reply);
        else
            EXPECT_EQ(reply["result"], c.reply["result"]);
    }
    // None of Alice's requests stopped the tunnel.
    EXPECT_TRUE(provider_->stopReasons.empty());
    EXPECT_EQ(bob->request("status", {{"configurationId", bobId}})["result"]["status"], 2);
    EXPECT_EQ(ids(*bob), std::vector<std::string>{bobId});
    // Alice's save under Bob's id left his description as it was.
    EXPECT_EQ(bob->request("loadAll")["result"]["configurations"][0]["localizedDescription"], "Brindle VPN");
    // Nor does its status reach her: an event would have come before this reply.
    EXPECT_EQ(alice->request("version")["result"]["protocol"], 1);
    // A short time-out, so that nextEvent returns null instead of waiting for an event that is not
    // coming.
    alice->setTimeout(1);
    EXPECT_TRUE(alice->nextEvent().is_null());

    // Root reaches every configuration by its id; what root saves over stays its owner's.
    EXPECT_EQ(root.request("status", {{"configurationId", bobId}})["result"]["status"], 2);
    // Root stops Bob's tunnel by its id; the provider sees a user-initiated stop and Bob gets the
    // event.
    EXPECT_EQ(root.request("stop", {{"configurationId", bobId}})["result"], Json::object());
    EXPECT_EQ(provider_->stopReasons, std::vector<StopReason>{StopReason::userInitiated});
    EXPECT_EQ(bob->nextEvent()["status"], 5);
    auto alices = configuration();
    alices["id"] = aliceId;
    alices["localizedDescription"] = "Set by root";
    // A save by root over Alice's id keeps that id, and Alice sees the change.
    EXPECT_EQ(idOf(root.request("save", {{"configuration", alices}})), aliceId);
    EXPECT_EQ(alice->request("loadAll")["result"]["configurations"][0]["localizedDescription"], "Set by root");
    EXPECT_EQ(root.request("remove", {{"configurationId", aliceId}})["result"], Json::object());
    EXPECT_TRUE(alice->request("loadAll")["result"]["configurations"].empty());

    // The limits hold per user: Alice filling her share takes nothing from Bob or root.
    for (std::size_t i = 0; i < configurationLimits::configurations; ++i)
        ASSERT_TRUE(alice->request("save", {{"configuration", configuration()}}).contains("result"));
    EXPECT_EQ(alice->request("save", {{"configuration", configuration()}})["error"]["code"], 11);
    EXPECT_TRUE(bob->request("save", {{"configuration", configuration()}}).contains("result"));
    EXPECT_TRUE(root.request("save", {{"configuration", configuration()}}).contains("result"));
    EXPECT_EQ(alice->request("loadAll")["result"]["configurations"].size(), configurationLimits::configurations);
}

// Each user reads the diagnostics of its own tunnels, one file at a time; root reads anybody's.
TEST_F(ControlServerTest, DiagnosticsAreHandedToTheirOwnerAndRootOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    testing::TestGroup group;
    testing::TestUser aliceUser("da", group.name()), bobUser("db", group.name());
    ASSERT_TRUE(group.made() && aliceUser.made() && bobUser.made());
    const Json alicesUid = aliceUser.uid(), bobsUid = bobUser.uid();
    // Empty at first and filled in further down; the lambda holds it by reference, so it returns
    // what huge holds when it is called.
    std::string huge;
    // The fake returns one JSON line naming the owner and generation it was asked for, except for
    // uid 7, which gets three copies of huge.
    diagnosticLines_ = [&huge](uid_t owner, int generation) {
        if (owner == 7) return std::vector<std::string>(3, huge);
        return std::vector<std::string>{R"({"owner":)" + std::to_string(owner) + R"(,"generation":)" +
                                        std::to_string(generation) + "}"};
    };
    start(group.gid());
    Client root(socket());
    auto alice = connectAs(socket(), aliceUser.uid(), aliceUser.gid());
    ASSERT_TRUE(alice && alice->connected());
    struct Case {
        const char* who;
        Client* client;
        Json params;
        Json reply;  // the lines, or the error's code
    };
    // With no parameters the caller's own file of generation 0 is read; only root may name another
    // uid; errors are 5 for another's uid, 4 for a generation, uid or parameter the service
    // rejects, and 1 for a generation that is not a number.
    const std::vector<Case> cases = {
        {"root", &root, Json::object(), Json::array({{{"owner", 0}, {"generation", 0}}})},
        {"root for a user",
         &root,
         {{"uid", alicesUid}, {"generation", 3}},
         Json::array({{{"owner", alicesUid}, {"generation", 3}}})},
        {"a user", alice.get(), {{"generation", 1}}, Json::array({{{"owner", alicesUid}, {"generation", 1}}})},
        {"a user naming itself",
         alice.get(),
         {{"uid", alicesUid}},
         Json::array({{{"owner", alicesUid}, {"generation", 0}}})},
        {"a user for another", alice.get(), {{"uid", bobsUid}}, 5},
        {"a user for root", alice.get(), {{"uid", 0}}, 5},
        {"no such generation", alice.get(), {{"generation", 4}}, 4},
        {"a generation that is no number", alice.get(), {{"generation", "0"}}, 1},
        {"a uid out of range", &root, {{"uid", -1}}, 4},
        {"an unknown parameter", &root, {{"configurationId", "x"}}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        const auto reply = c.client->request("diagnostics", c.params);
        if (c.reply.is_number()) {
            EXPECT_EQ(reply["error"]["code"], c.reply);
        } else {
            EXPECT_EQ(reply["result"]["lines"], c.reply);
        }
    }
    EXPECT_EQ(alice->request("diagnostics", {{"uid", bobsUid}})["error"]["message"], "Only root may do that.");

    // Whatever the lines, a reply stays within the longest line the service sends.
    huge = R"({"pad":")" + std::string(500 * 1024, 'x') + R"("})";
    root.send(R"({"v":1,"id":99,"method":"diagnostics","params":{"uid":7}})"
              "\n");
    const auto line = root.line();
    EXPECT_LE(line.size(), service::maxReplyBytes);
    // The source gave three lines, but the reply fits within service::maxReplyBytes and holds two.
    EXPECT_EQ(Json::parse(line)["result"]["lines"].size(), 2u);
}

// A user's diagnostics are read off the serving queue, one read of that user's at a time: while
// one of its reads takes long, root and other users are answered, and its further reads wait.
TEST_F(ControlServerTest, DiagnosticsAreReadOffTheQueueOneReadPerUserAtATime) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    testing::TestGroup group;
    testing::TestUser aliceUser("qa", group.name()), bobUser("qb", group.name());
    ASSERT_TRUE(group.made() && aliceUser.made() && bobUser.made());
    const uid_t alice = aliceUser.uid();
    // Alice's reads wait until the test lets them go, and count how many of hers run at once.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        int started = 0, running = 0, most = 0;
        // open is set under the lock and every waiter is woken after it is let go.
        void release() {
            {
                std::lock_guard lock(mutex);
                open = true;
            }
            changed.notify_all();
        }
        ~Gate() { release(); }
    };
    auto gate = std::make_shared<Gate>();
    // For Alice's uid it counts the read, wakes the test, and blocks until the gate opens; other
    // owners are answered at once.
    diagnosticLines_ = [gate, alice](uid_t owner, int) {
        if (owner == alice) {
            std::unique_lock lock(gate->mutex);
            ++gate->started;
            gate->most = std::max(gate->most, ++gate->running);
            gate->changed.notify_all();
            gate->changed.wait(lock, [&] { return gate->open; });
            --gate->running;
        }
        return std::vector<std::string>{R"({"owner":)" + std::to_string(owner) + "}"};
    };
    start(group.gid());
    std::vector<std::unique_ptr<Client>> alices;
    // Four connections of Alice's each send one diagnostics request without waiting for its reply.
    for (int i = 0; i < 4; ++i) {
        alices.push_back(connectAs(socket(), alice, aliceUser.gid()));
        ASSERT_TRUE(alices.back() && alices.back()->connected());
        alices.back()->send(R"({"v":1,"id":1,"method":"diagnostics"})"
                            "\n");
    }
    {
        // Waits up to ten seconds for the first of Alice's reads to begin.
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->started > 0; }));
    }

    // While Alice's read is blocked, root is still answered, both for version and for its own
    // diagnostics.
    Client root(socket());
    EXPECT_EQ(root.request("version")["result"]["protocol"], 1);
    EXPECT_EQ(root.request("diagnostics")["result"]["lines"], Json::array({{{"owner", 0}}}));
    auto bob = connectAs(socket(), bobUser.uid(), bobUser.gid());
    ASSERT_TRUE(bob && bob->connected());
    // Another member's diagnostics are read while Alice's is held.
    EXPECT_EQ(bob->request("diagnostics")["result"]["lines"], Json::array({{{"owner", bobUser.uid()}}}));
    EXPECT_EQ(bob->request("version")["result"]["protocol"], 1);
    {
        std::lock_guard lock(gate->mutex);
        // Alice's other three requests have not started their reads.
        EXPECT_EQ(gate->started, 1) << "more than one of alice's reads started at once";
    }
    // Waiting for its turn is no silence of alice's: her connections stay open past the time-out.
    timers_.advance(std::chrono::seconds(30));

    // Opening the gate lets her reads go on, one after another.
    gate->release();
    // Each of Alice's four connections gets its own reply.
    for (auto& client : alices)
        EXPECT_EQ(Json::parse(client->line())["result"]["lines"], Json::array({{{"owner", alice}}}));
    std::lock_guard lock(gate->mutex);
    EXPECT_EQ(gate->started, 4);
    // All four reads ran, and never two of them at once.
    EXPECT_EQ(gate->most, 1);
}

}  // namespace
}  // namespace kelvo::tunnel
