// The fake installation's pairing window, proposals and approvals, and its live-status tickets.
#include <algorithm>

#include "KelvoCore/KelvoSigning.h"
#include "Platform/core/Clock.h"
#include "Platform/core/Crypto.h"
#include "tests/fakes/FakeInstallation.h"
#include "tests/fakes/FakeReplies.h"

namespace kelvo::fakes {

using namespace replies;

// ---------------------------------------------------------------------------------------------
// Pairing

bool FakeInstallation::windowOpen() const {
    // The clock must be strictly before the expiry, so an id left over from an expired window
    // reads as closed everywhere without being reset.
    return windowId_ && clock_.now() < windowExpiresAt_;
}

// Calling this while a window is open returns the same id and keeps its expiry and proposals. Only
// a closed or expired window gets a new id, a full pairingWindowLifetime and an empty proposal
// list, so proposals never carry over into a new window.
std::string FakeInstallation::openPairingWindow() {
    if (!windowOpen()) {
        windowId_ = newUuid();
        windowExpiresAt_ = clock_.now() + options_.pairingWindowLifetime;
        proposals_.clear();
    }
    return *windowId_;
}

// Proposals are cleared together with the id, so a later window always starts empty.
void FakeInstallation::closePairingWindow() {
    windowId_.reset();
    proposals_.clear();
}

std::optional<std::string> FakeInstallation::pairingWindowId() const {
    if (!windowOpen()) return std::nullopt;
    return windowId_;
}

// The order follows proposals_, which propose() only appends to, and "name" is left out for
// proposals that have none.
Json FakeInstallation::proposals() const {
    Json list = Json::array();
    for (const auto& p : proposals_) {
        Json proposal = Json::object();
        proposal["proposalId"] = p.proposalId;
        proposal["keyId"] = p.keyId;
        proposal["verificationCode"] = p.verificationCode;
        if (p.name) proposal["name"] = p.name->toStdString();
        list.push_back(std::move(proposal));
    }
    return list;
}

// A closed or expired window renders as {"state": "closed"} alone, while an open one also carries
// its id, expiry and waiting proposals.
Json FakeInstallation::windowJson() const {
    if (!windowOpen()) return Json{{"state", "closed"}};
    Json out = Json::object();
    out["state"] = "open";
    out["approvalMethod"] = "device";
    out["windowId"] = *windowId_;
    out["pageURL"] = pairingURL().toStdString();
    out["expiresAt"] = windowExpiresAt_;
    out["proposals"] = proposals();
    return out;
}

// With open false this only reports the current window and never closes it; with open true an
// already open window is reported unchanged.
FakeReply FakeInstallation::pairingWindow(bool open) {
    if (open) openPairingWindow();
    return json(200, windowJson());
}

std::optional<Json> FakeInstallation::invitation() const {
    if (!windowOpen()) return std::nullopt;
    Json out = Json::object();
    out["type"] = "kelvo-pairing";
    out["protocolVersion"] = 1;
    out["apiURL"] = apiURL().toStdString();
    out["pairingURL"] = pairingURL().toStdString();
    out["installationId"] = options_.installationId;
    out["accountId"] = options_.accountId;
    out["region"] = options_.controlRegion;
    out["windowId"] = *windowId_;
    out["expiresAt"] = windowExpiresAt_;
    return out;
}

// The proposal is copied before erase because the iterator's element is gone afterwards. The
// device is paired under the proposed name, or "New device" when there is none. Open state is not
// checked here; callers that need it check first.
bool FakeInstallation::approveProposal(const std::string& proposalId) {
    const auto found = std::find_if(proposals_.begin(), proposals_.end(),
                                    [&](const Proposal& p) { return p.proposalId == proposalId; });
    if (found == proposals_.end()) return false;
    const auto proposal = *found;
    proposals_.erase(found);
    pairDevice(proposal.publicKey, proposal.name.value_or(QStringLiteral("New device")));
    return true;
}

// Checks run in this order: a missing member gives 400, a closed window or another window id gives
// 409, and an unknown proposal id or a key id that differs from the proposal's gives 404. For
// example, the right proposal id with another device's keyId answers 404.
FakeReply FakeInstallation::approve(const QByteArray& body) {
    const auto object = objectBody(body);
    const auto windowId = object ? stringMember(*object, "windowId") : std::nullopt;
    const auto proposalId = object ? stringMember(*object, "proposalId") : std::nullopt;
    const auto keyId = object ? stringMember(*object, "keyId") : std::nullopt;
    if (!windowId || !proposalId || !keyId) return message(400, "Invalid approval.");
    if (!windowOpen() || *windowId_ != *windowId) return message(409, "This pairing window is no longer open.");
    const auto found = std::find_if(proposals_.begin(), proposals_.end(),
                                    [&](const Proposal& p) { return p.proposalId == *proposalId; });
    if (found == proposals_.end() || found->keyId != *keyId) return message(404, "Proposal not found.");
    approveProposal(*proposalId);
    return noContent();
}

// Path and method must both match exactly, so a POST to "/api/window" falls through to 404.
FakeReply FakeInstallation::handlePairing(const RecordedRequest& request) {
    if (request.path == "/api/window" && request.method == "GET") {
        const auto document = invitation();
        if (!document) return message(404, "No pairing window is open.");
        return json(200, *document);
    }
    if (request.path == "/api/proposals" && request.method == "POST") return propose(request.body);
    return message(404, kNotFound);
}

// Malformed input gives 400, which comes before the window check, so a bad body to a closed window
// still answers 400. The key must decode to 65 bytes (an uncompressed P-256 point), and the
// signature must cover the installation id, window id, proposal id and the key text as sent. A
// CryptoError from parsing the key counts as a failed check and answers 403.
FakeReply FakeInstallation::propose(const QByteArray& body) {
    const auto object = objectBody(body);
    if (!object) return message(400, "Invalid pairing request.");
    const auto name = stringMember(*object, "name");
    const auto windowId = stringMember(*object, "windowId");
    const auto proposalId = stringMember(*object, "proposalId");
    const auto publicKey = stringMember(*object, "publicKey");
    const auto signature = stringMember(*object, "signature");
    if (!name || !windowId || !proposalId || !publicKey || !signature || !isLowerUuid(*proposalId)) {
        return message(400, "Invalid pairing request.");
    }
    if (!windowOpen() || *windowId_ != *windowId) {
        return message(410, "This pairing window has closed. Share a new code from your paired device.");
    }
    const auto keyBytes = crypto::fromBase64url(*publicKey);
    const auto signatureBytes = crypto::fromBase64url(*signature);
    bool valid = false;
    try {
        valid = keyBytes && signatureBytes && keyBytes->size() == 65 &&
                crypto::P256PublicKey::fromX963(ByteView(*keyBytes))
                    .isValidSignature(ByteView(*signatureBytes),
                                      asBytes(KelvoSigning::proposalMessage(options_.installationId, *windowId,
                                                                            *proposalId, *publicKey)));
    } catch (const crypto::CryptoError&) {
        valid = false;
    }
    if (!valid) return message(403, "The pairing request could not be verified.");
    // The key id is the hash of the key bytes. An already paired key answers 200 "approved"
    // without queuing anything. Resending a proposal id with the same key answers 201 "pending"
    // again without a duplicate, while the same id with another key answers 409.
    const auto keyId = KelvoSigning::hash(ByteView(*keyBytes));
    const auto reply = [&] { return json(201, Json{{"proposalId", *proposalId}, {"status", "pending"}}); };
    if (isPaired(keyId)) return json(200, Json{{"proposalId", *proposalId}, {"status", "approved"}});
    for (const auto& p : proposals_) {
        if (p.proposalId != *proposalId) continue;
        if (p.keyId != keyId) return message(409, "This proposal was already made with another key.");
        return reply();  // the same proposal again
    }
    Proposal proposal;
    proposal.proposalId = *proposalId;
    proposal.keyId = keyId;
    proposal.publicKey = *keyBytes;
    proposal.verificationCode = KelvoSigning::verificationCode(options_.installationId, *windowId, keyId);
    proposal.name = QString::fromStdString(*name);
    proposals_.push_back(std::move(proposal));
    return reply();
}

// ---------------------------------------------------------------------------------------------
// Live status

FakeReply FakeInstallation::ticket(const std::string& subject) {
    if (!liveStatus_) return message(404, kNotFound);
    const auto value = issueTicket(subject);
    const auto url = "wss://" + options_.liveHost.toStdString() + options_.livePath.toStdString();
    return json(200, Json{{"url", url}, {"ticket", value}});
}

// Tickets whose expiry is at or before now are pruned on each issue, so the map holds only live or
// still-valid used tickets. The value is 32 random bytes as 64 hex characters.
std::string FakeInstallation::issueTicket(const std::string& subject) {
    const double now = clock_.now();
    for (auto it = tickets_.begin(); it != tickets_.end();) {
        it = it->second.expiresAt <= now ? tickets_.erase(it) : std::next(it);
    }
    auto value = crypto::hex(ByteView(crypto::randomBytes(32)));
    tickets_[value] = {subject, now + options_.ticketLifetime, false};
    return value;
}

std::optional<std::string> FakeInstallation::redeemTicket(const std::string& ticket) {
    const auto found = tickets_.find(ticket);
    // A ticket expiring exactly now is refused. A used ticket stays in the map until pruned, so a
    // second redeem returns nullopt.
    if (found == tickets_.end() || found->second.used || found->second.expiresAt <= clock_.now()) return std::nullopt;
    found->second.used = true;
    return found->second.subject;
}

}  // namespace kelvo::fakes
