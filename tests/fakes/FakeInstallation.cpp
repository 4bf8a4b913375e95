/*
 * Simulates the control API server for tests. handleControl takes a recorded request and the
 * caller's subject string (compared with device key ids), replays repeated Idempotency-Key
 * requests, and hands the rest to route, which dispatches on method and path segments. The
 * handlers mutate a single in-memory Session and its optional location Switch, along with the
 * device list, the server settings and the update status. Each state change goes through
 * changed(), which increments the revision reported in session bodies and calls onSessionChanged.
 * Handlers leave transitional states such as "starting", "stopping" or "preparing", which
 * advance() completes, automatically when autoAdvance_ is set; the set… methods let tests force
 * states directly.
 */
#include "tests/fakes/FakeInstallation.h"

#include <algorithm>

#include "KelvoCore/DeploymentConfiguration.h"
#include "KelvoCore/KelvoSigning.h"
#include "Platform/core/Clock.h"
#include "Platform/core/Crypto.h"
#include "tests/fakes/FakeReplies.h"

namespace kelvo::fakes {

using namespace replies;

namespace {

// Nine random bytes give 18 hex digits, cut to 17, so ids look like "i-" followed by 17 hex
// digits.
std::string newInstanceId() {
    return "i-" + crypto::hex(ByteView(crypto::randomBytes(9))).substr(0, 17);
}

// Three available regions installed by the constructor; setLocations can replace the list or
// remove it.
Json defaultLocations() {
    auto location = [](const char* region, const char* name, const char* country, const char* code) {
        return Json{
            {"region", region}, {"name", name}, {"country", country}, {"countryCode", code}, {"available", true}};
    };
    return Json::array({location("us-west-2", "Oregon", "United States", "US"),
                        location("eu-central-1", "Frankfurt", "Germany", "DE"),
                        location("ap-northeast-1", "Tokyo", "Japan", "JP")});
}

}  // namespace

QString fakeHostName(const char* label) {
    return QString::fromLatin1(label) + QString::fromStdString(DeploymentConfiguration::controlAPIHostSuffix());
}

// Trims each PEM body and wraps it in tags, in the order ca, cert, key, tls-crypt; for example,
// block("ca", "X\n") gives "<ca>\nX\n</ca>\n", with exactly one newline on each side of the body.
QByteArray CredentialMaterial::inlineBlocks() const {
    auto block = [](const char* name, QByteArray body) {
        body = body.trimmed();
        return QByteArray("<") + name + ">\n" + body + "\n</" + name + ">\n";
    };
    return block("ca", ca) + block("cert", cert) + block("key", key) + block("tls-crypt", tlsCrypt);
}

// verifier_ reads options_.installationId after the move, which relies on options_ being declared,
// and so initialised, before verifier_.
FakeInstallation::FakeInstallation(const Clock& clock, Options options)
    : clock_(clock), options_(std::move(options)), verifier_(clock, options_.installationId) {
    locations_ = defaultLocations();
}

FakeInstallation::~FakeInstallation() = default;

QString FakeInstallation::apiURL() const {
    return QStringLiteral("https://") + options_.apiHost;
}

QString FakeInstallation::pairingURL() const {
    return QStringLiteral("https://") + options_.pairingHost;
}

// ---------------------------------------------------------------------------------------------
// Control API

FakeReply FakeInstallation::handleControl(const RecordedRequest& request, const QString& subjectText) {
    const auto subject = subjectText.toStdString();
    // Empty pieces are dropped, so "/session/abc/credentials" gives ["session", "abc",
    // "credentials"], and a trailing slash changes nothing.
    std::vector<std::string> segments;
    for (const auto& piece : request.path.split('/')) {
        if (!piece.isEmpty()) segments.push_back(piece.toStdString());
    }

    // A repeated request with the same Idempotency-Key gets the first reply again, byte for byte.
    const auto key = request.header("Idempotency-Key");
    // Without the header, the request is routed afresh every time.
    if (!key) return route(request, segments, subject);
    // Slots are per subject, so two devices can use the same key independently.
    const auto slot = subject + "\n" + key->toStdString();
    // The fingerprint covers method, target and a body hash; reusing a key with any difference in
    // these gets 409 instead of the stored reply.
    const auto fingerprint =
        request.method.toStdString() + " " + request.target.toStdString() + " " +
        crypto::sha256Hex(asBytes(std::string_view(request.body.constData(), request.body.size())));
    if (const auto found = idempotency_.find(slot); found != idempotency_.end()) {
        if (found->second.fingerprint != fingerprint) {
            return message(409, "This Idempotency-Key was already used for another request.");
        }
        return found->second.reply;
    }
    auto reply = route(request, segments, subject);
    // Only replies below 500 are remembered, so a request that hit a server error re-runs when
    // retried with the same key.
    if (reply.status < 500) idempotency_[slot] = {fingerprint, reply};
    return reply;
}

// Matches on the exact segment count and method; anything unmatched gets 404. For example, GET
// /session/abc/credentials calls credentials("abc", subject), and POST /session/abc/delete calls
// stopOrDelete with deleting set.
FakeReply FakeInstallation::route(const RecordedRequest& request, const std::vector<std::string>& s,
                                  const std::string& subject) {
    const auto& m = request.method;
    const auto n = s.size();
    if (n == 1 && s[0] == "session") {
        if (m == "GET") return sessionReply(subject);
        if (m == "POST") return startSession(request.body, subject);
    }
    if (n == 2 && s[0] == "session" && m == "DELETE") return endSession(s[1], subject);
    if (n == 3 && s[0] == "session") {
        if (s[2] == "credentials" && m == "GET") return credentials(s[1], subject);
        if (s[2] == "switch" && m == "POST") return startSwitch(s[1], request.body, subject);
        if (s[2] == "delete" && m == "POST") return stopOrDelete(s[1], true);
        if (s[2] == "stop" && m == "POST") return stopOrDelete(s[1], false);
    }
    if (n == 2 && s[0] == "switch" && m == "DELETE") return cancelSwitch(s[1], subject);
    if (n == 3 && s[0] == "switch") {
        if (s[2] == "credentials" && m == "GET") return switchCredentials(s[1]);
        if (s[2] == "commit" && m == "POST") return commitSwitch(s[1], subject);
    }
    if (n == 1 && s[0] == "locations" && m == "GET") {
        // After setLocations(nullopt), this endpoint answers 404.
        if (!locations_) return message(404, kNotFound);
        return json(200, Json{{"controlRegion", options_.controlRegion}, {"locations", *locations_}});
    }
    if (n == 1 && s[0] == "devices" && m == "GET") return devices(subject);
    if (n == 2 && s[0] == "devices" && m == "DELETE") return removeDevice(s[1]);
    if (n == 1 && s[0] == "server-settings") {
        if (m == "GET") return json(200, Json{{"fastConnection", fastConnection_}, {"shutdownHours", shutdownHours_}});
        if (m == "PUT") return putSettings(request.body);
    }
    if (n == 2 && s[0] == "pairing" && s[1] == "window") {
        if (m == "GET") return pairingWindow(false);
        if (m == "POST") return pairingWindow(true);
        if (m == "DELETE") {
            closePairingWindow();
            return noContent();
        }
    }
    if (n == 2 && s[0] == "pairing" && s[1] == "approve" && m == "POST") return approve(request.body);
    if (n == 1 && s[0] == "update" && (m == "GET" || m == "POST" || m == "DELETE")) return update(m, request.body);
    if (n == 2 && s[0] == "events" && s[1] == "ticket" && m == "POST") return ticket(subject);
    return message(404, kNotFound);
}

// Builds the GET /session body. revision, keepRunning and shutdownHours are set even with no
// session; without one, the body reports stopped/off in the control region with zero devices.
// "joined" and the switch's "currentDevice" are computed relative to the given subject.
Json FakeInstallation::sessionFor(const std::string& subject) const {
    Json out = Json::object();
    if (session_) {
        if (session_->instanceRunningAt) out["instanceRunningAt"] = *session_->instanceRunningAt;
        if (session_->serverReadyAt) out["serverReadyAt"] = *session_->serverReadyAt;
    }
    if (backend_) out["backend"] = *backend_;
    out["keepRunning"] = fastConnection_;
    out["shutdownHours"] = shutdownHours_;
    out["revision"] = revision_;
    if (!session_) {
        out["serverState"] = "stopped";
        out["desired"] = "off";
        out["region"] = options_.controlRegion;
        out["joined"] = false;
        out["activeDevices"] = 0;
        return out;
    }
    const auto& s = *session_;
    out["sessionId"] = s.sessionId;
    out["serverState"] = s.serverState;
    out["desired"] = s.desired;
    out["region"] = s.region;
    out["requestedAt"] = s.requestedAt;
    out["expiresAt"] = s.expiresAt;
    if (s.publicIp) out["publicIp"] = *s.publicIp;
    if (s.stopReason) out["stopReason"] = *s.stopReason;
    if (s.errorMessage) out["errorMessage"] = *s.errorMessage;
    if (s.instanceId) out["instanceId"] = *s.instanceId;
    if (s.deleteRequested) out["deleteRequested"] = *s.deleteRequested;
    out["joined"] = s.joined.count(subject) != 0;
    // Counts joined subjects, not paired devices.
    out["activeDevices"] = static_cast<std::int64_t>(s.joined.size());
    if (s.locationSwitch) {
        const auto& w = *s.locationSwitch;
        Json target = Json::object();
        target["sessionId"] = w.targetSessionId;
        target["region"] = w.targetRegion;
        target["serverState"] = w.targetState;
        target["desired"] = w.targetDesired;
        target["expiresAt"] = w.targetExpiresAt;
        if (w.targetPublicIp) target["publicIp"] = *w.targetPublicIp;
        if (w.targetInstanceId) target["instanceId"] = *w.targetInstanceId;
        Json sw = Json::object();
        sw["id"] = w.id;
        sw["sourceSessionId"] = s.sessionId;
        sw["phase"] = w.phase;
        sw["currentDevice"] = w.initiator == subject;
        if (w.errorMessage) sw["errorMessage"] = *w.errorMessage;
        sw["target"] = std::move(target);
        out["locationSwitch"] = std::move(sw);
    }
    if (s.switchCleanupPending) out["switchCleanupPending"] = *s.switchCleanupPending;
    if (s.lastSwitchId) out["lastSwitchId"] = *s.lastSwitchId;
    return out;
}

std::optional<std::string> FakeInstallation::sessionId() const {
    if (!session_) return std::nullopt;
    return session_->sessionId;
}

// Members of extra overwrite same-named members of the session body.
FakeReply FakeInstallation::sessionReply(const std::string& subject, std::optional<Json> extra) const {
    auto body = sessionFor(subject);
    if (extra) {
        for (auto it = extra->begin(); it != extra->end(); ++it) body[it.key()] = it.value();
    }
    return json(200, body);
}

// With no location list, only the control region is accepted; otherwise the region must be listed
// with "available" true.
bool FakeInstallation::regionAvailable(const std::string& region) const {
    if (!locations_) return region == options_.controlRegion;
    for (const auto& location : *locations_) {
        if (location.value("region", "") == region && location.value("available", false)) return true;
    }
    return false;
}

// Each mutation calls this, raising the revision by one per call; setLocations and setUpdatePhase
// do not.
void FakeInstallation::changed() {
    ++revision_;
    if (onSessionChanged) onSessionChanged();
}

// Joins a session that is running in the same region, refuses a different region with 409, and
// otherwise starts a new session. A new session replaces any that is not desired "on" and carries
// its lastSwitchId forward.
FakeReply FakeInstallation::startSession(const QByteArray& body, const std::string& subject) {
    const auto object = objectBody(body);
    const auto region = object ? stringMember(*object, "region") : std::nullopt;
    if (!region) return message(400, "Invalid request body.");
    if (!regionAvailable(*region)) return message(400, "This location is not available.");
    const double now = clock_.now();
    // "Running" means desired "on", so a session in "error" with desired "on" still counts and
    // blocks other regions.
    const bool running = session_ && session_->desired == "on";
    if (running && session_->region != *region) {
        return message(409, "Your VPN is running in another location. Switch locations instead.");
    }
    if (running) {
        session_->joined.insert(subject);
    } else {
        Session s;
        s.sessionId = newUuid();
        s.serverState = "starting";
        s.desired = "on";
        s.region = *region;
        s.requestedAt = now;
        s.expiresAt = now + options_.sessionLifetime;
        s.instanceId = newInstanceId();
        s.joined.insert(subject);
        if (session_) s.lastSwitchId = session_->lastSwitchId;
        session_ = std::move(s);
    }
    changed();
    std::optional<Json> extra;
    // A new session is always "starting", so credentials are included only when joining a session
    // that is already ready.
    if (session_->serverState == "ready" && session_->publicIp) {
        extra = Json{
            {"connectionCredentials", credentialsJson(session_->sessionId, session_->expiresAt, *session_->publicIp)}};
    }
    // The reply is built before advance(), so even with autoAdvance_ the caller sees the
    // pre-advance state, for example "starting".
    auto reply = sessionReply(subject, extra);
    if (autoAdvance_) advance();
    return reply;
}

// The server stops only when the last device leaves, fast connection is off and the session is
// still desired "on"; otherwise only this subject's membership is removed.
FakeReply FakeInstallation::endSession(const std::string& id, const std::string& subject) {
    if (!session_ || session_->sessionId != id) return message(404, "Session not found.");
    session_->joined.erase(subject);
    if (session_->joined.empty() && !fastConnection_ && session_->desired == "on") {
        session_->desired = "off";
        session_->serverState = "stopping";
        session_->stopReason = "user_disconnected";
    }
    changed();
    auto reply = sessionReply(subject);
    if (autoAdvance_) advance();
    return reply;
}

// Stops or deletes whatever the number of joined devices, clearing every membership.
FakeReply FakeInstallation::stopOrDelete(const std::string& id, bool deleting) {
    if (!session_ || session_->sessionId != id) return message(404, "Session not found.");
    session_->desired = "off";
    session_->serverState = deleting ? "deleting" : "stopping";
    session_->stopReason = deleting ? "deleted" : "user_stopped";
    if (deleting) session_->deleteRequested = true;
    session_->joined.clear();
    changed();
    // Built with an empty subject, so "joined" is false in this reply.
    auto reply = sessionReply({});
    if (autoAdvance_) advance();
    return reply;
}

// Each call mints a fresh credentialId, so two fetches of the same session differ.
Json FakeInstallation::credentialsJson(const std::string& sessionId, double expiresAt,
                                       const std::string& address) const {
    Json out = Json::object();
    out["sessionId"] = sessionId;
    out["credentialId"] = newUuid();
    out["expiresAt"] = expiresAt;
    out["credentials"] = material_.inlineBlocks().toStdString();
    out["address"] = address;
    return out;
}

// Checks run in order: unknown session 404, not ready 409, subject not joined 403, no CA
// configured 500.
FakeReply FakeInstallation::credentials(const std::string& id, const std::string& subject) {
    if (!session_ || session_->sessionId != id) return message(404, "Session not found.");
    if (session_->desired != "on" || session_->serverState != "ready" || !session_->publicIp) {
        return message(409, "The server is not ready yet.");
    }
    if (session_->joined.count(subject) == 0) return message(403, "This device has not joined the session.");
    if (material_.ca.isEmpty()) return message(500, "No credential material is configured.");
    return json(200, credentialsJson(session_->sessionId, session_->expiresAt, *session_->publicIp));
}

// Requires the active ready session, a different available region and no switch already running.
FakeReply FakeInstallation::startSwitch(const std::string& id, const QByteArray& body, const std::string& subject) {
    const auto object = objectBody(body);
    const auto region = object ? stringMember(*object, "region") : std::nullopt;
    if (!region) return message(400, "Invalid request body.");
    if (!session_ || session_->sessionId != id || session_->desired != "on") {
        return message(409, "This session is no longer active.");
    }
    if (session_->serverState != "ready") return message(409, "The server is not ready yet.");
    if (*region == session_->region || !regionAvailable(*region)) {
        return message(400, "This location is not available.");
    }
    if (session_->locationSwitch) return message(409, "A location switch is already running.");
    Switch w;
    w.id = newUuid();
    w.initiator = subject;
    w.phase = "preparing";
    // The target server's session carries the switch's id.
    w.targetSessionId = w.id;
    w.targetRegion = *region;
    w.targetState = "starting";
    w.targetExpiresAt = clock_.now() + options_.sessionLifetime;
    w.targetInstanceId = newInstanceId();
    // lastSwitchId is set as the switch starts, so it stays after a cancel or failure.
    session_->lastSwitchId = w.id;
    session_->locationSwitch = std::move(w);
    changed();
    auto reply = sessionReply(subject);
    if (autoAdvance_) advance();
    return reply;
}

FakeReply FakeInstallation::switchCredentials(const std::string& id) {
    if (!session_ || !session_->locationSwitch || session_->locationSwitch->id != id) {
        return message(404, "Switch not found.");
    }
    const auto& w = *session_->locationSwitch;
    if (w.phase != "ready" || !w.targetPublicIp) return message(409, "The new server is not ready yet.");
    if (material_.ca.isEmpty()) return message(500, "No credential material is configured.");
    return json(200, credentialsJson(w.targetSessionId, w.targetExpiresAt, *w.targetPublicIp));
}

FakeReply FakeInstallation::commitSwitch(const std::string& id, const std::string& subject) {
    if (!session_ || !session_->locationSwitch || session_->locationSwitch->id != id) {
        return message(404, "Switch not found.");
    }
    const auto w = *session_->locationSwitch;
    if (w.phase != "ready") return message(409, "The new server is not ready yet.");
    auto& s = *session_;
    // The committed session takes the target's id, which equals the switch id. Joined devices are
    // kept, and switchCleanupPending stays true until the next advance().
    s.sessionId = w.targetSessionId;
    s.region = w.targetRegion;
    s.serverState = w.targetState;
    s.desired = w.targetDesired;
    s.expiresAt = w.targetExpiresAt;
    s.publicIp = w.targetPublicIp;
    s.instanceId = w.targetInstanceId;
    s.requestedAt = clock_.now();
    s.locationSwitch.reset();
    s.switchCleanupPending = true;
    changed();
    auto reply = sessionReply(subject);
    if (autoAdvance_) advance();
    return reply;
}

// Discards the switch in any phase and does not call advance().
FakeReply FakeInstallation::cancelSwitch(const std::string& id, const std::string& subject) {
    if (!session_ || !session_->locationSwitch || session_->locationSwitch->id != id) {
        return message(404, "Switch not found.");
    }
    session_->locationSwitch.reset();
    changed();
    return sessionReply(subject);
}

// Completes whatever transition is under way, as a backend whose servers start instantly would.
void FakeInstallation::advance() {
    // Moves at most one step per call: a session transition, the switch from "preparing" to
    // "ready", and clearing the cleanup flag; changed() fires once if anything moved. A "starting"
    // session whose desired is not "on" is left as it is.
    if (!session_) return;
    auto& s = *session_;
    bool moved = false;
    if (s.desired == "on" && s.serverState == "starting") {
        s.serverState = "ready";
        s.publicIp = serverAddress_;
        s.instanceRunningAt = s.serverReadyAt = clock_.now();
        moved = true;
    } else if (s.serverState == "stopping") {
        s.serverState = "stopped";
        s.publicIp.reset();
        moved = true;
    } else if (s.serverState == "deleting") {
        s.serverState = "deleted";
        s.publicIp.reset();
        moved = true;
    }
    if (s.locationSwitch && s.locationSwitch->phase == "preparing") {
        s.locationSwitch->phase = "ready";
        s.locationSwitch->targetState = "ready";
        s.locationSwitch->targetPublicIp = serverAddress_;
        moved = true;
    }
    if (s.switchCleanupPending.value_or(false)) {
        s.switchCleanupPending = false;
        moved = true;
    }
    if (moved) changed();
}

// Forces "ready" and desired "on" from any state; the address defaults to serverAddress_.
void FakeInstallation::setSessionReady(std::optional<QString> address) {
    if (!session_) return;
    auto& s = *session_;
    s.serverState = "ready";
    s.desired = "on";
    s.publicIp = address ? address->toStdString() : serverAddress_;
    s.instanceRunningAt = s.serverReadyAt = clock_.now();
    changed();
}

// Clears every membership; the previous stopReason is kept when none is given.
void FakeInstallation::setSessionStopped(const std::optional<QString>& stopReason) {
    if (!session_) return;
    session_->serverState = "stopped";
    session_->desired = "off";
    session_->publicIp.reset();
    session_->joined.clear();
    if (stopReason) session_->stopReason = stopReason->toStdString();
    changed();
}

// Leaves desired unchanged, so startSession still treats a session desired "on" as running.
void FakeInstallation::setSessionError(const QString& message) {
    if (!session_) return;
    session_->serverState = "error";
    session_->errorMessage = message.toStdString();
    changed();
}

void FakeInstallation::setSwitchReady(std::optional<QString> address) {
    if (!session_ || !session_->locationSwitch) return;
    auto& w = *session_->locationSwitch;
    w.phase = "ready";
    w.targetState = "ready";
    w.targetPublicIp = address ? address->toStdString() : serverAddress_;
    changed();
}

// The failed switch stays attached, so startSwitch refuses a new switch until cancelSwitch removes
// it.
void FakeInstallation::setSwitchFailed(const QString& message) {
    if (!session_ || !session_->locationSwitch) return;
    session_->locationSwitch->phase = "failed";
    session_->locationSwitch->targetState = "error";
    session_->locationSwitch->errorMessage = message.toStdString();
    changed();
}

void FakeInstallation::editSession(const std::function<void(Session&)>& edit) {
    if (!session_) return;
    edit(*session_);
    changed();
}

void FakeInstallation::setBackendManifest(std::optional<Json> manifest) {
    backend_ = std::move(manifest);
    changed();
}

// Does not call changed(), so the session revision does not move.
void FakeInstallation::setLocations(std::optional<Json> locations) {
    locations_ = std::move(locations);
}

// ---------------------------------------------------------------------------------------------
// Devices, settings, updates

std::string FakeInstallation::pairDevice(const Bytes& publicKeyX963, const QString& name,
                                         std::optional<double> pairedAt) {
    // Re-pairing the same key removes its earlier entry and appends a new one, so each keyId
    // appears once; pairedAt defaults to now.
    const auto keyId = verifier_.addDevice(publicKeyX963);
    devices_.erase(std::remove_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.keyId == keyId; }),
                   devices_.end());
    devices_.push_back({keyId, name, pairedAt ? pairedAt : std::optional<double>(clock_.now())});
    return keyId;
}

void FakeInstallation::revokeDevice(const std::string& keyId) {
    verifier_.revokeDevice(keyId);
    devices_.erase(std::remove_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.keyId == keyId; }),
                   devices_.end());
    // The session counts as changed only if the revoked device had joined it.
    if (session_ && session_->joined.erase(keyId) != 0) changed();
}

bool FakeInstallation::isPaired(const std::string& keyId) const {
    return verifier_.hasDevice(keyId);
}

// Lists devices in pairing order; "current" marks the caller's own key.
FakeReply FakeInstallation::devices(const std::string& subject) const {
    Json list = Json::array();
    for (const auto& d : devices_) {
        Json device = Json::object();
        device["id"] = d.keyId;
        device["name"] = d.name.toStdString();
        device["current"] = d.keyId == subject;
        if (d.pairedAt) device["pairedAt"] = *d.pairedAt;
        list.push_back(std::move(device));
    }
    return json(200, Json{{"devices", std::move(list)}});
}

FakeReply FakeInstallation::removeDevice(const std::string& id) {
    // Looks only in devices_, so a key known to the verifier but absent from the list gets 404.
    const auto found = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.keyId == id; });
    if (found == devices_.end()) return message(404, "Device not found.");
    revokeDevice(id);
    return noContent();
}

// Both fields are required: a boolean fastConnection and a non-negative integer shutdownHours. For
// example, {"fastConnection": true} alone gets 400.
FakeReply FakeInstallation::putSettings(const QByteArray& body) {
    const auto object = objectBody(body);
    if (!object) return message(400, "Invalid server settings.");
    const auto fast = object->find("fastConnection");
    const auto hours = object->find("shutdownHours");
    if (fast == object->end() || !fast->is_boolean() || hours == object->end() || !hours->is_number_integer() ||
        hours->get<std::int64_t>() < 0) {
        return message(400, "Invalid server settings.");
    }
    fastConnection_ = fast->get<bool>();
    shutdownHours_ = hours->get<std::int64_t>();
    changed();
    return json(200, Json{{"fastConnection", fastConnection_}, {"shutdownHours", shutdownHours_}});
}

// Keeps the other status fields, such as id and version, and removes "error" when none is given.
// changed() is not called.
void FakeInstallation::setUpdatePhase(const QString& phase, const std::optional<QString>& error) {
    Json status = updateStatus_.value_or(Json::object());
    status["phase"] = phase.toStdString();
    if (error) {
        status["error"] = error->toStdString();
    } else {
        status.erase("error");
    }
    updateStatus_ = std::move(status);
}

// When remote updates are off, every method gets 404. DELETE marks the status "cancelled" but
// keeps it. POST checks only that sha256 is 64 characters long, and replaces any earlier status,
// including one still running.
FakeReply FakeInstallation::update(const QByteArray& method, const QByteArray& body) {
    if (!remoteUpdates_) return message(404, kNotFound);
    if (method == "GET") return json(200, updateStatus_.value_or(Json{{"phase", "idle"}}));
    if (method == "DELETE") {
        if (!updateStatus_) return message(409, "No update is running.");
        (*updateStatus_)["phase"] = "cancelled";
        return json(200, *updateStatus_);
    }
    const auto object = objectBody(body);
    const auto version = object ? stringMember(*object, "version") : std::nullopt;
    const auto sha256 = object ? stringMember(*object, "sha256") : std::nullopt;
    if (!version || !sha256 || sha256->size() != 64) return message(400, "Invalid update request.");
    Json status = Json::object();
    status["id"] = newUuid();
    status["version"] = *version;
    status["phase"] = "started";
    updateStatus_ = status;
    return json(200, status);
}

}  // namespace kelvo::fakes
