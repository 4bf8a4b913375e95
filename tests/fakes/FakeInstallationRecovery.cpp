// The fake installation's side of access recovery: its owner function's actions and the
// revocation of a recovery's AWS sign-in.
#include <algorithm>

#include "tests/fakes/FakeInstallation.h"
#include "tests/fakes/FakeReplies.h"

namespace kelvo::fakes {

using namespace replies;

// These outcomes are JSON answers, not HTTP statuses. OpenWindow needs exactly the two members
// Action and Mode "restore". Any other OpenWindow falls through to the Approve check and answers
// "Unknown owner action.".
Json FakeInstallation::recoveryOwnerAction(const Json& ownerAction) {
    const auto text = [&](const char* key) { return stringMember(ownerAction, key); };
    const auto action = text("Action");
    if (action == std::optional<std::string>("OpenWindow") && text("Mode") == std::optional<std::string>("restore") &&
        ownerAction.size() == 2)
        return Json{{"WindowId", openPairingWindow()}};
    if (action != std::optional<std::string>("Approve")) return Json{{"error", "Unknown owner action."}};
    const auto window = text("WindowId");
    const auto proposal = text("ProposalId");
    const auto fingerprint = text("Fingerprint");
    // Approval needs all three texts and the currently open window; an expired window answers the
    // same error as a wrong id.
    if (!window || !proposal || !fingerprint || !windowOpen() || *window != *windowId_)
        return Json{{"error", "This pairing window is no longer open."}};
    // The fingerprint is the proposal's key id: only the key this device proposed is approved.
    const auto found = std::find_if(proposals_.begin(), proposals_.end(), [&](const Proposal& p) {
        return p.proposalId == *proposal && p.keyId == *fingerprint;
    });
    if (found == proposals_.end()) return Json{{"error", "Proposal not found."}};
    approveProposal(*proposal);
    return Json{{"approved", true}};
}

FakeReply FakeInstallation::revokeRecoverySignIn(const QByteArray& body) {
    const auto object = objectBody(body);
    const auto clientID = object ? stringMember(*object, "clientID") : std::nullopt;
    const auto refresh = object ? stringMember(*object, "refreshToken") : std::nullopt;
    // Empty strings are refused like missing ones.
    if (!clientID || !refresh || clientID->empty() || refresh->empty()) return message(400, "Invalid sign-out.");
    // While unconfirmed, nothing is recorded, so revokedRecoverySignIns() shows only confirmed
    // revocations.
    if (!recoveryRevocationConfirmed_) return json(200, Json{{"revoked", false}});
    revokedRecoverySignIns_.emplace_back(*clientID, *refresh);
    return json(200, Json{{"revoked", true}});
}

}  // namespace kelvo::fakes
