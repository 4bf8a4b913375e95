// The live-status channel against the fake backend: one opening for many callers, the ticket's
// checks, time limits on virtual time, message order, recovery after a dropped socket, and
// generations that keep stale work away from a newer channel.
#include <gtest/gtest.h>

#include <QUrlQuery>
#include <nlohmann/json.hpp>

#include "Platform/app/WebSocketTask.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"
#include "tests/KelvoMac/api/ControlClientFixture.h"

namespace kelvo {
namespace {

using apitest::ControlClientFixture;
using apitest::Watched;
using fakes::CannedReply;
using namespace std::chrono_literals;

class LiveStatusTest : public ControlClientFixture {
protected:
    int ticketRequests() const { return static_cast<int>(received("POST", "/events/ticket").size()); }
    QList<fakes::RecordedRequest> upgrades() const { return received("GET", "/live"); }

    void open() {
        run(client->startLiveUpdates());
        ASSERT_TRUE(client->hasLiveSocket());
        ASSERT_EQ(client->liveSupported(), true);
    }
    bool subscribed() const { return backend->liveMessages().size() >= 1 && backend->liveSubscriberCount() >= 1; }
    // Every socket the client closed so far said "going away" (1001), as the gateway must see.
    bool closedGoingAway(int count) {
        const bool closed = drive([&] { return backend->liveCloseCodes().size() >= count; });
        EXPECT_EQ(backend->liveCloseCodes(), QList<int>(count, WebSocketTask::goingAway));
        return closed;
    }
    static QByteArray update(std::int64_t revision, const char* type = "session") {
        json::Json message =
            json::parse(R"({"session":{"serverState":"stopped","desired":"off","region":"us-west-2"}})");
        message["type"] = type;
        message["session"]["revision"] = revision;
        return QByteArray::fromStdString(json::write(message));
    }
    // The code of the transport error a finished task ended with, or 0.
    template <typename T>
    static long transportCode(Watched<T>& task) {
        try {
            task.get();
        } catch (const PlatformError& e) {
            return e.code();
        } catch (...) {
        }
        return 0;
    }
};

TEST_F(LiveStatusTest, OneOpeningServesEveryCallerAndAnOpenChannelNeedsNone) {
    Watched<void> first(client->startLiveUpdates());
    Watched<void> second(client->startLiveUpdates());
    ASSERT_TRUE(drive([&] { return first.finished() && second.finished(); }));
    first.get();
    second.get();
    EXPECT_EQ(ticketRequests(), 1);
    EXPECT_EQ(client->liveSupported(), true);
    EXPECT_EQ(backend->liveSubscriberCount(), 1);
    ASSERT_EQ(backend->liveMessages().size(), 1);
    EXPECT_EQ(backend->liveMessages()[0], R"({"action":"subscribe"})");

    // The ticket request: signed, no body, sent before live status was known.
    const auto ticket = received("POST", "/events/ticket")[0];
    EXPECT_EQ(ticket.authorizedAs.toStdString(), keyId);
    EXPECT_TRUE(ticket.body.isEmpty());
    EXPECT_FALSE(ticket.hasHeader("Content-Type"));
    EXPECT_FALSE(ticket.hasHeader("Idempotency-Key"));
    EXPECT_FALSE(ticket.hasHeader("X-Kelvo-Events"));

    // The socket went to the ticket's path with exactly one query item.
    ASSERT_EQ(upgrades().size(), 1);
    EXPECT_EQ(upgrades()[0].host, installation().options().liveHost);
    const QUrlQuery query(QString::fromUtf8(upgrades()[0].query.value_or("")));
    ASSERT_EQ(query.queryItems().size(), 1);
    EXPECT_EQ(query.queryItems()[0].first, "ticket");
    EXPECT_EQ(query.queryItems()[0].second.size(), 64);

    run(client->startLiveUpdates());
    EXPECT_EQ(ticketRequests(), 1);
    // Every request now says that live status works.
    (void)run(client->currentSession());
    EXPECT_EQ(received("GET", "/session").last().header("X-Kelvo-Events"), QByteArray("1"));
}

TEST_F(LiveStatusTest, ABackendWithoutLiveStatusIsPolledFromThenOn) {
    installation().setLiveStatusAvailable(false);
    run(client->startLiveUpdates());
    EXPECT_EQ(client->liveSupported(), false);
    EXPECT_FALSE(client->hasLiveSocket());
    installation().setLiveStatusAvailable(true);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(run(client->refreshLiveStatus()).serverState, ServerState::stopped);
    run(client->startLiveUpdates());
    EXPECT_EQ(ticketRequests(), 1);
    EXPECT_EQ(received("GET", "/session").size(), 2);
    EXPECT_FALSE(received("GET", "/session").last().hasHeader("X-Kelvo-Events"));
}

TEST_F(LiveStatusTest, TicketsThatFailTheirChecksOpenNothing) {
    const std::string hex(64, 'a');
    const std::string live = "wss://" + installation().options().liveHost.toStdString() + "/live";
    const std::pair<std::string, std::string> refused[] = {
        {"https://" + installation().options().liveHost.toStdString() + "/live", hex},
        {"WSS://" + installation().options().liveHost.toStdString() + "/live", hex},
        {"wss://events.execute-api.eu-west-1.amazonaws.com/live", hex},
        {"wss://events.execute-api.us-west-2.amazonaws.com.evil.example/live", hex},
        {"wss://" + installation().options().liveHost.toStdString() + ":443/live", hex},
        {"wss://user@" + installation().options().liveHost.toStdString() + "/live", hex},
        {live + "?", hex},
        {live + "?ticket=other", hex},
        {live + "#top", hex},
        {live, std::string(63, 'a')},
        {live, std::string(65, 'a')},
        {live, std::string(63, 'a') + "g"},
        {live, std::string(62, 'a') + "é"},
    };
    for (const auto& [url, ticket] : refused) {
        SCOPED_TRACE(url + " " + ticket);
        json::Json reply = json::Json::object();
        reply["url"] = url;
        reply["ticket"] = ticket;
        backend->script("POST", "/events/ticket",
                        CannedReply::json(200, QByteArray::fromStdString(json::write(reply))));
        EXPECT_EQ(failure(client->startLiveUpdates()), "Invalid live status endpoint.");
        EXPECT_FALSE(client->hasLiveSocket());
        EXPECT_FALSE(client->isOpeningLiveChannel());
    }
    backend->script("POST", "/events/ticket", CannedReply::json(200, R"({"url":"wss://a b","ticket":"x"})"));
    EXPECT_TRUE(errorOf<json::JsonError>(client->startLiveUpdates()));
    EXPECT_TRUE(upgrades().isEmpty());
    EXPECT_EQ(client->liveSupported(), std::nullopt);

    // Upper-case hexadecimal digits pass; the socket keeps the URL's path and gains the ticket.
    const std::string upper = "ABCDEF" + std::string(58, '0');
    backend->script(
        "POST", "/events/ticket",
        CannedReply::json(200, QByteArray::fromStdString(R"({"url":")" + live + R"(","ticket":")" + upper + R"("})")));
    (void)failure(client->startLiveUpdates());  // the fake never issued that ticket and refuses it
    ASSERT_EQ(upgrades().size(), 1);
    EXPECT_EQ(upgrades()[0].path, "/live");
    EXPECT_EQ(upgrades()[0].query, QByteArray::fromStdString("ticket=" + upper));
    EXPECT_FALSE(client->hasLiveSocket());
}

TEST_F(LiveStatusTest, NoFirstUpdateWithinTwentySecondsEndsTheOpening) {
    backend->setLiveSilent(true);
    const auto generation = client->socketGeneration();
    Watched<void> opening(client->startLiveUpdates());
    ASSERT_TRUE(drive([&] { return subscribed(); }));
    scheduler.advance(19s);
    apitest::spinUntil([] { return false; }, 0.05);
    EXPECT_FALSE(opening.finished());
    scheduler.advance(1s);
    ASSERT_TRUE(drive([&] { return opening.finished(); }));
    EXPECT_EQ(transportCode(opening), transport::cancelled);
    EXPECT_FALSE(client->hasLiveSocket());
    EXPECT_FALSE(client->isOpeningLiveChannel());
    EXPECT_EQ(client->liveSupported(), std::nullopt);
    EXPECT_NE(client->socketGeneration(), generation);
    EXPECT_TRUE(drive([&] { return backend->liveSubscriberCount() == 0; }));  // the socket was closed
    EXPECT_TRUE(closedGoingAway(1));
}

TEST_F(LiveStatusTest, AFirstMessageThatIsNotASessionEndsTheOpening) {
    backend->setLiveSilent(true);
    Watched<void> wrongType(client->startLiveUpdates());
    ASSERT_TRUE(drive([&] { return subscribed(); }));
    backend->pushLiveText(update(3, "ping"));
    ASSERT_TRUE(drive([&] { return wrongType.finished(); }));
    EXPECT_EQ(transportCode(wrongType), transport::cannotParseResponse);
    EXPECT_FALSE(client->hasLiveSocket());

    Watched<void> garbage(client->startLiveUpdates());
    ASSERT_TRUE(drive([&] { return backend->liveSubscriberCount() == 1 && backend->liveMessages().size() == 2; }));
    backend->pushLiveBinary("\xff\x00 not json");
    ASSERT_TRUE(drive([&] { return garbage.finished(); }));
    EXPECT_THROW(garbage.get(), json::JsonError);
    EXPECT_FALSE(client->hasLiveSocket());
    EXPECT_TRUE(drive([&] { return backend->liveSubscriberCount() == 0; }));
    EXPECT_TRUE(closedGoingAway(2));

    // The same for a later update on an open channel.
    backend->setLiveSilent(false);
    open();
    Watched<ServerSession> read(client->refreshLiveStatus());
    backend->pushLiveText(update(5, "ping"));
    ASSERT_TRUE(drive([&] { return read.finished(); }));
    EXPECT_EQ(transportCode(read), transport::cannotParseResponse);
    EXPECT_TRUE(closedGoingAway(3));
}

TEST_F(LiveStatusTest, UpdatesAreReadOneAtATimeOldestFirstTextOrBinary) {
    open();
    backend->pushLiveText(update(41));
    backend->pushLiveBinary(update(42));
    backend->pushLiveText(update(43));
    EXPECT_EQ(run(client->refreshLiveStatus()).revision, 41);
    EXPECT_EQ(run(client->refreshLiveStatus()).revision, 42);
    EXPECT_EQ(run(client->refreshLiveStatus()).revision, 43);

    // A change of the server is pushed as it happens.
    Watched<ServerSession> next(client->refreshLiveStatus());
    apitest::spinUntil([] { return false; }, 0.05);
    EXPECT_FALSE(next.finished());
    (void)run(client->startSession("start-1", "us-west-2"));
    ASSERT_TRUE(drive([&] { return next.finished(); }));
    EXPECT_EQ(next.get().serverState, ServerState::starting);
    EXPECT_EQ(ticketRequests(), 1);
}

TEST_F(LiveStatusTest, ASilentChannelFailsTheReadAfterNinetySeconds) {
    open();
    const auto generation = client->socketGeneration();
    Watched<ServerSession> read(client->refreshLiveStatus());
    apitest::spinUntil([] { return false; }, 0.05);
    scheduler.advance(89s);
    apitest::spinUntil([] { return false; }, 0.05);
    EXPECT_FALSE(read.finished());
    scheduler.advance(1s);
    ASSERT_TRUE(drive([&] { return read.finished(); }));
    EXPECT_EQ(transportCode(read), transport::cancelled);
    EXPECT_FALSE(client->hasLiveSocket());
    EXPECT_NE(client->socketGeneration(), generation);
    EXPECT_TRUE(drive([&] { return backend->liveSubscriberCount() == 0; }));
    EXPECT_TRUE(closedGoingAway(1));
}

TEST_F(LiveStatusTest, ADroppedSocketFailsOneReadAndTheNextReadOpensANewChannel) {
    open();
    Watched<ServerSession> read(client->refreshLiveStatus());
    backend->closeLiveSockets();
    ASSERT_TRUE(drive([&] { return read.finished(); }));
    EXPECT_EQ(transportCode(read), transport::networkConnectionLost);
    EXPECT_FALSE(client->hasLiveSocket());

    const auto first = run(client->refreshLiveStatus());  // the new channel's first snapshot
    EXPECT_EQ(first.revision, installation().revision());
    EXPECT_EQ(ticketRequests(), 2);
    EXPECT_TRUE(client->hasLiveSocket());
    EXPECT_TRUE(drive([&] { return backend->liveSubscriberCount() == 1; }));
}

TEST_F(LiveStatusTest, StopInvalidatesWorkInFlightWithoutDisturbingANewerOpening) {
    backend->script("POST", "/events/ticket", CannedReply::hold());
    Watched<void> stale(client->startLiveUpdates());
    ASSERT_TRUE(drive([&] { return backend->heldCount() == 1; }));
    Watched<ServerSession> joined(client->refreshLiveStatus());  // waits for the same opening

    client->stopLiveUpdates();
    Watched<void> fresh(client->startLiveUpdates());
    ASSERT_TRUE(drive([&] { return stale.finished() && joined.finished() && fresh.finished(); }));
    EXPECT_THROW(stale.get(), CancellationError);
    EXPECT_THROW(joined.get(), CancellationError);
    fresh.get();
    EXPECT_TRUE(client->hasLiveSocket());
    EXPECT_FALSE(client->isOpeningLiveChannel());
    EXPECT_EQ(ticketRequests(), 2);

    backend->releaseHeld();  // the late ticket reply is of no use to anyone
    backend->pushLiveText(update(77));
    EXPECT_EQ(run(client->refreshLiveStatus()).revision, 77);
    EXPECT_EQ(ticketRequests(), 2);
    EXPECT_EQ(backend->liveSubscriberCount(), 1);
    EXPECT_EQ(upgrades().size(), 1);
}

TEST_F(LiveStatusTest, StopClosesTheSocketAndAReadInFlightFails) {
    open();
    Watched<ServerSession> read(client->refreshLiveStatus());
    client->stopLiveUpdates();
    ASSERT_TRUE(drive([&] { return read.finished(); }));
    EXPECT_EQ(transportCode(read), transport::cancelled);
    EXPECT_FALSE(client->hasLiveSocket());
    EXPECT_TRUE(drive([&] { return backend->liveSubscriberCount() == 0; }));

    // A reader whose own task is cancelled closes the channel too.
    open();
    CancellationToken token;
    Watched<ServerSession> cancelled(client->refreshLiveStatus(token));
    token.cancel();
    ASSERT_TRUE(drive([&] { return cancelled.finished(); }));
    EXPECT_THROW(cancelled.get(), CancellationError);
    EXPECT_FALSE(client->hasLiveSocket());
    EXPECT_TRUE(drive([&] { return backend->liveSubscriberCount() == 0; }));

    // A client that goes away closes its socket too.
    open();
    ASSERT_TRUE(drive([&] { return backend->liveSubscriberCount() == 1; }));
    client.reset();
    EXPECT_TRUE(drive([&] { return backend->liveSubscriberCount() == 0; }));
    EXPECT_TRUE(closedGoingAway(3));
}

}  // namespace
}  // namespace kelvo
