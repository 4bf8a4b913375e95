// Pairing a new device with the fake installation through the application model: every form of
// invitation, the refusals, the approver's window and its proposals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "KelvoCore/KelvoSigning.h"
#include "KelvoMac/pairing/Enrollment.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"
#include "tests/KelvoMac/pairing/PairingFlowFixture.h"

namespace kelvo::pairingtest {
namespace {

using fakes::CannedReply;
using fakes::FakeBackend;

enum class Form { json, link, url };

class PairingFormTest : public PairingFlowFixture, public ::testing::WithParamInterface<Form> {};

TEST_P(PairingFormTest, ANewDeviceJoinsAndIsApprovedByAPairedOne) {
    openWindow();
    const auto text = GetParam() == Form::json   ? invitationJSON()
                      : GetParam() == Form::link ? pairingLink()
                                                 : installationURL();
    enrollAndApprove(text);
    if (GetParam() == Form::url) {
        EXPECT_EQ(received("GET", "/api/window").size(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, PairingFormTest, ::testing::Values(Form::json, Form::link, Form::url));

using PairingFlowTest = PairingFlowFixture;

TEST_F(PairingFlowTest, RefusedExpiredAndForeignInvitationsChangeNothingStored) {
    // The newcomer already belongs to another installation; a failed enrollment must keep it.
    const DeploymentConfiguration earlier(*URL::parse("https://kf7earlier.execute-api.us-west-2.amazonaws.com"),
                                          "us-west-2", std::string(32, 'b'), "210987654321");
    const auto earlierKey = crypto::P256PrivateKey::generate().raw();
    newcomerDevice->defaults->setData("deployment-v1", toBytes(earlier.encode()));
    DeviceAuth(earlier, scheduler.clock(), newcomerDevice->keychain).storeSigningKey(earlierKey);
    newcomer = makeModel(*newcomerDevice);
    const auto signingAccount = DeviceAuth(earlier).credentialAccount() + "-signing";
    openWindow();
    const auto now = scheduler.clock().now();
    const auto valid = json::parse(invitationJSON());
    auto edited = [&](const char* key, json::Json value) {
        auto copy = valid;
        copy[key] = std::move(value);
        return json::write(copy);
    };
    auto otherServer = valid;
    otherServer["pairingURL"] = "https://kf7another.execute-api.us-west-2.amazonaws.com";

    struct Case {
        const char* name;
        std::function<std::string()> prepare;  // the text to redeem, after scripting the fake
        std::string message;                   // "" for the JSON reader's own error
        bool recordStored;                     // the proposal failed after the pending record was saved
    };
    // The invitation, redeemed against a proposal endpoint that answers with `reply` once.
    const auto refusedProposal = [&](CannedReply reply) {
        return [&, reply] {
            backend->script("POST", "/api/proposals", reply, 1, FakeBackend::Host::Pairing);
            return invitationJSON();
        };
    };
    const std::vector<Case> cases = {
        {"expired", [&] { return edited("expiresAt", now); },
         "This setup code has expired or uses an unsupported version. Reopen pairing in AWS.", false},
        {"too large", [&] { return R"({"type":")" + std::string(8200, 'a') + R"("})"; },
         "That setup code is too large.", false},
        {"malformed JSON", [&] { return std::string("{\"type\":"); }, "", false},
        {"wrong type", [&] { return edited("protocolVersion", "1"); }, "", false},
        {"foreign host", [&] { return edited("apiURL", "https://attacker.example"); }, "Scan your VPN setup code.",
         false},
        {"foreign scheme", [&] { return "https://attacker.example/pair?payload=" + percentEncode(valid.dump()); },
         "Scan your VPN setup code.", false},
        {"link with two items",
         [&] { return "brindlevpn-beta://pair?payload=" + percentEncode(valid.dump()) + "&x=1"; },
         "This pairing link is invalid.", false},
        {"window of another server",
         [&] {
             backend->script("GET", "/api/window",
                             CannedReply::json(200, QByteArray::fromStdString(otherServer.dump())), 1,
                             FakeBackend::Host::Pairing);
             return installationURL();
         },
         "The pairing link returned a different server. Share a new code from your paired device.", false},
        {"installation without an open window",
         [&] {
             installation().closePairingWindow();
             return installationURL();
         },
         "Pairing window failed (HTTP 404). Try again.", false},
        {"window refused with 400",
         [&] {
             backend->script("GET", "/api/window", CannedReply::message(400, "Bad request"), 1,
                             FakeBackend::Host::Pairing);
             return installationURL();
         },
         "Pairing window failed (HTTP 400). Try again.", false},
        {"refused with a message", refusedProposal(CannedReply::message(409, "Too many devices.")), "Too many devices.",
         true},
        {"refused with a page", refusedProposal(CannedReply::json(500, "<html>oops</html>")),
         "Couldn’t pair. Scan again.", true},
        {"refused 400 with a message", refusedProposal(CannedReply::message(400, "Pairing proposal is invalid.")),
         "Pairing proposal is invalid.", true},
        {"refused 400 without a body", refusedProposal(CannedReply::empty(400)), "Couldn’t pair. Scan again.", true},
        {"refused 418 with a message", refusedProposal(CannedReply::message(418, "Not here.")), "Not here.", true},
        {"refused 407 without a body", refusedProposal(CannedReply::empty(407)), "Couldn’t pair. Scan again.", true},
        {"window closed before the proposal",
         [&] {
             const auto text = invitationJSON();
             installation().closePairingWindow();
             return text;
         },
         "This pairing window has closed. Share a new code from your paired device.", true},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        newcomerDevice->keychain->remove(Enrollment::pendingAccount);
        newcomer->setPendingEnrollment(std::nullopt);
        newcomer->setPairingNotice(std::nullopt);
        if (!installation().pairingWindowId()) openWindow();
        const auto text = c.prepare();

        std::string message = "<no error>";
        try {
            run(newcomer->redeemSetupLink(text));
        } catch (const KelvoError& e) {
            message = e.message();
        } catch (const json::JsonError&) {
            message = "";
        } catch (const std::exception& e) {
            message = std::string("<other error: ") + e.what() + ">";
        }
        EXPECT_EQ(message, c.message);

        EXPECT_EQ(newcomer->configuration(), earlier);
        EXPECT_TRUE(newcomer->isPaired());
        EXPECT_EQ(newcomerDevice->defaults->data("deployment-v1"), toBytes(earlier.encode()));
        EXPECT_EQ(newcomerDevice->item(signingAccount), earlierKey);
        const auto stored = Enrollment::loadPendingEnrollment(newcomer->enrollmentEnvironment());
        EXPECT_EQ(stored.has_value(), c.recordStored);
        EXPECT_EQ(newcomer->pendingEnrollment(), stored);  // the model shows what the keychain holds
        if (c.recordStored) {
            EXPECT_EQ(newcomer->pairingNotice(), c.message);
        }
    }
}

TEST_F(PairingFlowTest, AProposalWhoseReportedCodeDiffersIsNotOffered) {
    const auto& options = installation().options();
    const std::string windowId = "0b6f5f0e-3c1d-4e5f-9a7b-1c2d3e4f5a6b";
    const auto honestKey = std::string(64, 'c');
    const auto forgedKey = std::string(64, 'd');
    const json::Json window = {
        {"state", "open"},
        {"approvalMethod", "device"},
        {"windowId", windowId},
        {"proposals",
         {{{"proposalId", "forged"},
           {"keyId", forgedKey},
           {"verificationCode", KelvoSigning::verificationCode(options.installationId, windowId, honestKey)},
           {"name", "Phone"}},
          {{"proposalId", "honest"},
           {"keyId", honestKey},
           {"verificationCode", KelvoSigning::verificationCode(options.installationId, windowId, honestKey)},
           {"name", "Phone"}}}}};
    backend->script("POST", "/pairing/window", CannedReply::json(200, QByteArray::fromStdString(window.dump())));
    run(approver->openPairingWindow());
    ASSERT_TRUE(approver->pairingWindow());
    ASSERT_EQ(approver->pendingPhoneProposals().size(), 1u);
    EXPECT_EQ(approver->pendingPhoneProposals().front().proposalId, "honest");
    EXPECT_EQ(approver->nextPairingApproval()->proposalId, "honest");

    // Not even a direct request sends it.
    const auto forged = approver->pairingWindow()->proposals->front();
    run(approver->approvePhoneProposal(forged));
    EXPECT_TRUE(received("POST", "/pairing/approve").empty());
    EXPECT_EQ(approver->pairingNotice(), std::nullopt);
}

TEST_F(PairingFlowTest, TheWindowIsClosedReReadAndKeptWhenARequestFails) {
    openWindow();
    const auto shown = *approver->pairingWindow();

    // A re-read that returns after a new window was shown leaves the new one alone.
    backend->script("GET", "/pairing/window", CannedReply::hold());
    apitest::Watched<void> check(approver->refreshPairing());
    ASSERT_TRUE(drive([&] { return backend->heldCount() == 1; }));
    auto newer = shown;
    newer.windowId = "0b6f5f0e-3c1d-4e5f-9a7b-1c2d3e4f5a6b";
    approver->setPairingWindow(newer);
    backend->releaseHeld();
    ASSERT_TRUE(drive([&] { return check.finished(); }));
    EXPECT_EQ(approver->pairingWindow(), newer);
    EXPECT_FALSE(approver->checkingPairing());

    // A failed close keeps the window and shows why.
    approver->setPairingWindow(shown);
    backend->script("DELETE", "/pairing/window", CannedReply::message(500, "Internal error."), 2);
    run(approver->closePairingWindow());
    EXPECT_EQ(approver->pairingWindow(), shown);
    EXPECT_TRUE(approver->pairingNotice().has_value());

    backend->clearScripts();
    run(approver->closePairingWindow());
    EXPECT_EQ(approver->pairingWindow(), std::nullopt);
    EXPECT_EQ(approver->pairingNotice(), std::nullopt);
    EXPECT_FALSE(installation().pairingWindowId());
}

TEST_F(PairingFlowTest, AWaitingEnrollmentReportsAFailedCheckAndItsExpiry) {
    openWindow();
    run(newcomer->redeemSetupLink(invitationJSON()));
    ASSERT_TRUE(newcomer->pendingEnrollment());
    const auto pending = *newcomer->pendingEnrollment();

    // The pending key is not admitted yet: the dropped connection must not wait for that.
    auto offline = CannedReply::drop();
    offline.afterAuthorization = false;
    backend->script("GET", "/session", offline, 1);
    run(newcomer->refreshPairing());
    EXPECT_EQ(newcomer->pairingNotice(),
              "Could not check approval. Your pending device key is saved; retry when online.");
    EXPECT_EQ(newcomer->pendingEnrollment(), pending);
    EXPECT_FALSE(newcomer->checkingPairing());

    // At the expiry itself the window counts as expired; the enrollment still waits.
    scheduler.manualClock().setNow(pending.invitation.expiresAt);
    run(newcomer->refreshPairing());
    EXPECT_EQ(newcomer->pairingNotice(), "This pairing window expired. Reopen it in AWS and scan the new code.");
    EXPECT_EQ(newcomer->pendingEnrollment(), pending);
    EXPECT_TRUE(Enrollment::loadPendingEnrollment(newcomer->enrollmentEnvironment()));
}

}  // namespace
}  // namespace kelvo::pairingtest
