// Reading the control API's replies, the proposal display name and the add-device invitation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "KelvoMac/api/ConnectionStart.h"
#include "KelvoMac/api/ControlRecords.h"
#include "KelvoMac/api/PairedDevice.h"
#include "KelvoMac/api/PairingWindowStatus.h"
#include "KelvoMac/api/PhoneProposal.h"
#include "KelvoMac/api/ServerPreferences.h"
#include "KelvoMac/api/ServerUpdateStatus.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {
namespace {

using json::JsonError;

constexpr double now = 1'700'000'000;
constexpr const char* wireApiURL = "https://abc123.execute-api.us-west-2.amazonaws.com";
constexpr const char* wirePageURL = "https://pair77.execute-api.us-west-2.amazonaws.com/";
constexpr const char* wireInstallationId = "0123456789abcdef0123456789abcdef";
constexpr const char* wireWindowId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

TEST(PairedDeviceTest, ReadsOptionalPairedAtAndRefusesAMissingCurrent) {
    auto device = PairedDevice::fromJson(json::parse(R"({"id":"k1","name":"Mac","current":true,"extra":1})"));
    EXPECT_EQ(device, (PairedDevice{"k1", "Mac", true, std::nullopt}));
    EXPECT_EQ(PairedDevice::fromJson(json::parse(R"({"id":"k","name":"n","current":false,"pairedAt":null})")).pairedAt,
              std::nullopt);
    EXPECT_THROW(PairedDevice::fromJson(json::parse(R"({"id":"k","name":"n"})")), JsonError);
    EXPECT_THROW(PairedDevice::fromJson(json::parse(R"({"id":"k","name":"n","current":1})")), JsonError);
    EXPECT_THROW(PairedDevice::fromJson(json::parse(R"({"id":"k","name":"n","current":true,"pairedAt":"1"})")),
                 JsonError);
}

TEST(DeviceListTest, SortsByPairedAtWithAbsentAsZeroAndKeepsTies) {
    auto result = control::Result::decode(R"({"devices":[
        {"id":"a","name":"A","current":false,"pairedAt":300},
        {"id":"b","name":"B","current":false},
        {"id":"c","name":"C","current":true,"pairedAt":100},
        {"id":"d","name":"D","current":false,"pairedAt":100},
        {"id":"e","name":"E","current":false,"pairedAt":0}]})");
    PairedDevice::sortForDisplay(result.devices);
    std::string order;
    for (const auto& d : result.devices) order += d.id;
    EXPECT_EQ(order, "becda");

    EXPECT_TRUE(control::Result::decode(R"({"devices":[]})").devices.empty());
    EXPECT_THROW(control::Result::decode(R"({})"), JsonError);
    // One bad element fails the whole list.
    EXPECT_THROW(control::Result::decode(R"({"devices":[{"id":"a","name":"A","current":false},{"id":"b"}]})"),
                 JsonError);
}

TEST(PhoneProposalTest, DisplayName) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "new device"},     {"  Device  ", "new device"}, {"device", "device"},
        {"Kitchen Mac\n", "Kitchen Mac"}, {"   ", "new device"},        {"\t\u3000Anna’s phone\u00a0", "Anna’s phone"},
        {"Devices", "Devices"},
    };
    for (const auto& [name, expected] : cases) {
        PhoneProposal proposal{"p", "k", "ABCD EFGH IJKL", name};
        EXPECT_EQ(proposal.displayName(), expected) << name.value_or("<none>");
    }
}

TEST(PairingWindowStatusTest, ReadsWindowsAndRefusesAnUnreadablePageURL) {
    auto window = PairingWindowStatus::decode(
        R"({"state":"open","approvalMethod":"device","windowId":"w","pageURL":"https://p.example/","expiresAt":5.5,
            "proposals":[{"proposalId":"p1","keyId":"k1","verificationCode":"AAAA BBBB CCCC","name":null}]})");
    EXPECT_EQ(window.state, "open");
    ASSERT_TRUE(window.pageURL);
    EXPECT_EQ(window.pageURL->string(), "https://p.example/");
    ASSERT_TRUE(window.proposals);
    EXPECT_EQ(window.proposals->at(0).proposalId, "p1");
    EXPECT_EQ(window.proposals->at(0).name, std::nullopt);

    EXPECT_EQ(PairingWindowStatus::decode(R"({"state":"closed"})").windowId, std::nullopt);
    EXPECT_THROW(PairingWindowStatus::decode(R"({"state":"open","pageURL":"not a url"})"), JsonError);
    EXPECT_THROW(PairingWindowStatus::decode(R"({"state":"open","proposals":[{"proposalId":"p"}]})"), JsonError);
    EXPECT_THROW(PairingWindowStatus::decode(R"({"windowId":"w"})"), JsonError);
}

struct PayloadFixture : ::testing::Test {
    DeploymentConfiguration configuration{*URL::parse(wireApiURL), "us-west-2", wireInstallationId, "123456789012"};
    PairingWindowStatus window{"open", "device", wireWindowId, URL::parse(wirePageURL), now + 600, std::nullopt};
};

TEST_F(PayloadFixture, MakesTheInvitationFromTheWindowAndTheConfiguration) {
    window.proposals = std::vector<PhoneProposal>{{"p", "k", "c", std::nullopt}};
    const auto invitation = window.pairingPayload(configuration, now);
    EXPECT_EQ(invitation.type, "kelvo-pairing");
    EXPECT_EQ(invitation.protocolVersion, 1);
    EXPECT_EQ(invitation.apiURL.string(), wireApiURL);
    EXPECT_EQ(invitation.pairingURL.string(), wirePageURL);
    EXPECT_EQ(invitation.installationId, wireInstallationId);
    EXPECT_EQ(invitation.accountId, "123456789012");
    EXPECT_EQ(invitation.region, "us-west-2");
    EXPECT_EQ(invitation.windowId, wireWindowId);
    EXPECT_EQ(invitation.expiresAt, now + 600);
}

TEST_F(PayloadFixture, RefusesAWindowThatIsNotOpenOrLacksSomething) {
    const std::string closed = "This pairing window is no longer open. Choose Add device again.";
    auto expectClosed = [&](PairingWindowStatus w, std::optional<DeploymentConfiguration> c, const char* label) {
        try {
            (void)w.pairingPayload(c, now);
            ADD_FAILURE() << label << ": no error";
        } catch (const KelvoError& e) {
            EXPECT_EQ(e.message(), closed) << label;
        }
    };
    for (const char* state : {"opening", "closed", "Open"}) {
        auto w = window;
        w.state = state;
        expectClosed(w, configuration, state);
    }
    auto noPage = window;
    noPage.pageURL.reset();
    expectClosed(noPage, configuration, "no pageURL");
    auto noId = window;
    noId.windowId.reset();
    expectClosed(noId, configuration, "no windowId");
    auto noExpiry = window;
    noExpiry.expiresAt.reset();
    expectClosed(noExpiry, configuration, "no expiresAt");
    expectClosed(window, std::nullopt, "no configuration");
    auto noInstallation = configuration;
    noInstallation.installationId.reset();
    expectClosed(window, noInstallation, "no installation id");
    auto noAccount = configuration;
    noAccount.accountId.reset();
    expectClosed(window, noAccount, "no account id");
}

TEST_F(PayloadFixture, TheInvitationsOwnExpiryRulesApply) {
    const std::string expired = "This setup code has expired or uses an unsupported version. Reopen pairing in AWS.";
    window.expiresAt = now + 1890;
    EXPECT_NO_THROW((void)window.pairingPayload(configuration, now));
    for (double expiresAt : {now + 1891, now}) {
        window.expiresAt = expiresAt;
        try {
            (void)window.pairingPayload(configuration, now);
            ADD_FAILURE() << "accepted " << expiresAt - now;
        } catch (const KelvoError& e) {
            EXPECT_EQ(e.message(), expired);
        }
    }
}

TEST(ConnectionStartTest, CredentialsArePresentExactlyWhenTheReplyCarriesThem) {
    const std::string session = R"("sessionId":"s1","serverState":"ready","desired":"on","region":"us-west-2")";
    const std::string credentials =
        R"({"sessionId":"s1","credentialId":"c","expiresAt":10,"credentials":"x","address":"203.0.113.9"})";

    auto bare = ConnectionStart::decode("{" + session + "}");
    EXPECT_EQ(bare.session.sessionId, "s1");
    EXPECT_FALSE(bare.credentials);
    EXPECT_FALSE(ConnectionStart::decode("{" + session + R"(,"connectionCredentials":null})").credentials);

    auto full = ConnectionStart::decode("{" + session + R"(,"connectionCredentials":)" + credentials + "}");
    ASSERT_TRUE(full.credentials);
    EXPECT_EQ(full.credentials->address, "203.0.113.9");
    EXPECT_EQ(full.session.serverState, ServerState::ready);

    EXPECT_THROW(ConnectionStart::decode("{" + session + R"(,"connectionCredentials":{"sessionId":"s1"}})"), JsonError);
    EXPECT_THROW(ConnectionStart::decode("{" + session + R"(,"connectionCredentials":"x"})"), JsonError);
    EXPECT_THROW(ConnectionStart::decode(R"({"connectionCredentials":)" + credentials + "}"), JsonError);
}

TEST(ControlRecordsTest, ReadTheirRequiredMembers) {
    EXPECT_EQ(control::Failure::decode(R"({"message":"No.","code":7})").message, "No.");
    EXPECT_THROW(control::Failure::decode(R"({"error":"No."})"), JsonError);
    EXPECT_THROW(control::Failure::decode("<html>"), JsonError);

    auto ticket = control::Ticket::decode(R"({"url":"wss://a.example/live","ticket":"ab"})");
    EXPECT_EQ(ticket.url.string(), "wss://a.example/live");
    EXPECT_THROW(control::Ticket::decode(R"({"url":"wss://a b","ticket":"ab"})"), JsonError);
    EXPECT_THROW(control::Ticket::decode(R"({"url":"wss://a.example/live"})"), JsonError);

    auto update = control::Update::decode(
        R"({"type":"session","session":{"serverState":"stopped","desired":"off","region":"r"}})");
    EXPECT_EQ(update.type, "session");
    EXPECT_EQ(update.session.region, "r");
    EXPECT_THROW(control::Update::decode(R"({"type":"session"})"), JsonError);
    EXPECT_THROW(control::Update::decode(R"({"type":"session","session":"x"})"), JsonError);

    auto locations = control::Locations::decode(
        R"({"controlRegion":"us-west-2","locations":[{"region":"eu-west-1","name":"Ireland","country":"Ireland","countryCode":"IE","available":true}]})");
    EXPECT_EQ(locations.locations.at(0).region, "eu-west-1");
    EXPECT_THROW(control::Locations::decode(R"({"controlRegion":"us-west-2"})"), JsonError);
}

TEST(ServerPreferencesTest, RoundTripsAndRequiresBothMembers) {
    ServerPreferences preferences{true, 4};
    EXPECT_EQ(preferences.encode(), R"({"fastConnection":true,"shutdownHours":4})");
    EXPECT_EQ(ServerPreferences::decode(preferences.encode()), preferences);
    EXPECT_THROW(ServerPreferences::decode(R"({"fastConnection":true})"), JsonError);
    EXPECT_THROW(ServerPreferences::decode(R"({"fastConnection":"yes","shutdownHours":4})"), JsonError);
    EXPECT_THROW(ServerPreferences::decode(R"({"fastConnection":true,"shutdownHours":1.5})"), JsonError);
}

TEST(ServerUpdateStatusTest, RequiresOnlyThePhase) {
    EXPECT_EQ(ServerUpdateStatus::decode(R"({"phase":"complete"})"),
              (ServerUpdateStatus{std::nullopt, std::nullopt, "complete", std::nullopt}));
    EXPECT_EQ(ServerUpdateStatus::decode(R"({"id":"u","version":"1.2.0","phase":"failed","error":"No.","x":1})"),
              (ServerUpdateStatus{"u", "1.2.0", "failed", "No."}));
    EXPECT_THROW(ServerUpdateStatus::decode(R"({"id":"u"})"), JsonError);
    EXPECT_THROW(ServerUpdateStatus::decode(R"({"phase":"x","error":3})"), JsonError);
}

}  // namespace
}  // namespace kelvo
