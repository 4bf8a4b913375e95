/*
 * Simulates the control API locally, with one session whose state advances by clock time instead
 * of by server replies. Each mutating call sets session_ and a due time in transition_. snapshot
 * applies the pending transition once the clock passes it and overlays any staged location switch,
 * whose readiness depends only on switchReadyAt_. Credentials are built from placeholder blocks
 * only when the session or switch target is ready. Status reads throw a not-connected transport
 * error until statusFailureUntil_.
 */
#include "KelvoMac/api/DemoControlClient.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "Platform/app/TransportError.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {
namespace {

// distantFuture keeps a switch from counting as ready until switchLocation sets switchReadyAt_.
// distantPast makes session credentials available from construction on.
constexpr double distantFuture = std::numeric_limits<double>::max();
constexpr double distantPast = std::numeric_limits<double>::lowest();

constexpr const char* startedAddress = "203.0.113.24";
constexpr const char* startedInstance = "i-demo";
constexpr const char* targetAddress = "203.0.113.25";
constexpr const char* targetInstance = "i-preview-target";
// Each delay is added to clock_->now() by the call that starts a phase: starting to ready,
// stopping or deleting to their end state, and a switch from preparing to ready.
constexpr double readyDelay = 1.5;
constexpr double stopDelay = 1;
constexpr double switchDelay = 2;
// Added to the start time to give a new session its expiresAt.
constexpr double sessionLifetime = 28'800;

// The canonical text of a new random UUID (version 4), upper case as the platform writes it.
std::string newUUID() {
    auto b = crypto::randomBytes(16);
    // Sets the high nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10, the version
    // and variant bits of a random UUID.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    std::string hex = crypto::hex(b);
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Groups the 32 hex digits as 8-4-4-4-12.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

// The four inline blocks of a profile, each holding the word "preview".
std::string placeholderBlocks() {
    const std::pair<const char*, const char*> blocks[] = {
        {"ca", "CERTIFICATE"},
        {"cert", "CERTIFICATE"},
        {"key", "PRIVATE KEY"},
        {"tls-crypt", "OpenVPN Static key V1"},
    };
    std::string text;
    // Example for the first pair: the lines "<ca>", "-----BEGIN CERTIFICATE-----", "preview",
    // "-----END CERTIFICATE-----" and "</ca>".
    for (const auto& [tag, label] : blocks) {
        text += std::string("<") + tag + ">\n";
        text += std::string("-----BEGIN ") + label + "-----\n";
        text += "preview\n";
        text += std::string("-----END ") + label + "-----\n";
        text += std::string("</") + tag + ">\n";
    }
    return text;
}

}  // namespace

// statusFailureFor is measured from construction; zero or less lets status reads succeed at once.
// The clock is held by pointer, so it must outlive the client.
DemoControlClient::DemoControlClient(std::vector<VPNLocation> previewLocations, double statusFailureFor,
                                     const Clock& clock)
    : session_(ServerSession::off()),
      switchReadyAt_(distantFuture),
      credentialsReadyAt_(distantPast),
      credentialID_(newUUID()),
      statusFailureUntil_(clock.now() + statusFailureFor),
      previewLocations_(std::move(previewLocations)),
      clock_(&clock) {}

ServerSession DemoControlClient::snapshot() {
    const double now = clock_->now();
    // Only currentSession and refreshLiveStatus go through snapshot, so the failure window affects
    // status reads and no other call.
    if (now < statusFailureUntil_) throw transportError(transport::notConnectedToInternet);

    // A due transition is applied only from starting, stopping or deleting. From any other state
    // it is simply cleared, and in every case it is applied at most once.
    if (transition_ && now >= *transition_) {
        const auto& s = session_;
        switch (s.serverState) {
            case ServerState::starting: {
                // ready keeps the start time and expiry and gains the fixed address and instance
                // that fetchSessionCredentials requires.
                ServerSession next(s.sessionId, ServerState::ready, "on", s.region, s.requestedAt, s.expiresAt,
                                   startedAddress);
                next.instanceId = startedInstance;
                session_ = std::move(next);
                break;
            }
            case ServerState::stopping: {
                ServerSession next(s.sessionId, ServerState::stopped, "off", s.region);
                next.instanceId = s.instanceId;
                session_ = std::move(next);
                break;
            }
            case ServerState::deleting: {
                ServerSession next(s.sessionId, ServerState::deleted, "off", s.region);
                next.deleteRequested = true;
                session_ = std::move(next);
                break;
            }
            default: break;
        }
        transition_.reset();
    }
    if (!staged_) return session_;

    // A copy of staged_ is reported, so the phase can read ready or preparing by time while
    // staged_ itself stays untouched.
    LocationSwitch reported = *staged_;
    reported.currentDevice = true;
    reported.errorMessage.reset();
    const bool ready = now >= switchReadyAt_;
    reported.phase = ready ? "ready" : "preparing";
    reported.target = SwitchTarget(staged_->id, staged_->target.region,
                                   ready ? ServerState::ready : ServerState::starting, "on", staged_->target.expiresAt,
                                   ready ? std::optional<std::string>(targetAddress) : std::nullopt, targetInstance);
    return switchView(reported);
}

ServerSession DemoControlClient::switchView(const LocationSwitch& reported) const {
    const auto& s = session_;
    // Copies only these fields of session_ and reports this device as joined with one active
    // device, showing the switch from the current device's side.
    ServerSession view(s.sessionId, s.serverState, s.desired, s.region, s.requestedAt, s.expiresAt, s.publicIp);
    view.instanceId = s.instanceId;
    view.joined = true;
    view.activeDevices = 1;
    view.locationSwitch = reported;
    return view;
}

SessionCredentials DemoControlClient::placeholderCredentials(const ServerSession& session) const {
    json::ObjectWriter w;
    // Dereferences sessionId, expiresAt and publicIp, so all three must be set.
    // fetchSessionCredentials checks each of them before calling.
    w.set("sessionId", std::string_view(*session.sessionId))
        .set("credentialId", std::string_view(credentialID_))
        .set("expiresAt", *session.expiresAt)
        .set("credentials", std::string_view(placeholderBlocks()))
        .set("address", std::string_view(*session.publicIp));
    // The record is written as JSON and read back through SessionCredentials::decode, the same
    // decoder used for a server reply.
    return SessionCredentials::decode(json::write(w.json()));
}

// Members are returned as explicit copies: QCoro moves from an lvalue handed to co_return.

QCoro::Task<ServerSession> DemoControlClient::currentSession(CancellationToken) {
    co_return snapshot();
}

QCoro::Task<ServerSession> DemoControlClient::refreshLiveStatus(CancellationToken) {
    co_return snapshot();
}

QCoro::Task<> DemoControlClient::startLiveUpdates(CancellationToken) {
    co_return;
}

QCoro::Task<std::vector<VPNLocation>> DemoControlClient::fetchLocations(CancellationToken) {
    co_return std::vector<VPNLocation>(previewLocations_);
}

QCoro::Task<ConnectionStart> DemoControlClient::startSession(std::string, std::string region, CancellationToken) {
    const double now = clock_->now();
    // The start id is ignored. Each start creates a new session id, replaces the previous session
    // and does not clear a staged switch.
    session_ = ServerSession(newUUID(), ServerState::starting, "on", std::move(region), now, now + sessionLifetime);
    transition_ = now + readyDelay;
    // Credentials never come with the start, so they have to be fetched separately.
    co_return ConnectionStart{session_, std::nullopt};
}

QCoro::Task<ServerSession> DemoControlClient::endSession(std::string sessionId, CancellationToken) {
    // Ending also drops any staged switch. The given sessionId is used as is, even when it differs
    // from the current one.
    staged_.reset();
    ServerSession next(std::move(sessionId), ServerState::stopping, "off", session_.region);
    next.instanceId = session_.instanceId;
    // This device has left, as a backend reports to the device that ended its session: without
    // it, a stopping server whose devices are unknown would count as this device's connection
    // until the next status read, and a quit that disconnects first would never end.
    next.joined = false;
    session_ = std::move(next);
    transition_ = clock_->now() + stopDelay;
    co_return ServerSession(session_);
}

QCoro::Task<ServerSession> DemoControlClient::deleteServer(std::string sessionId, CancellationToken) {
    // Unlike endSession, this requires the id to match, and a session without an id always fails.
    if (!session_.sessionId || *session_.sessionId != sessionId)
        throw KelvoError("This is no longer your current server.");
    ServerSession next(std::move(sessionId), ServerState::deleting, "off", session_.region);
    next.deleteRequested = true;
    next.instanceId = session_.instanceId;
    session_ = std::move(next);
    transition_ = clock_->now() + stopDelay;
    co_return ServerSession(session_);
}

QCoro::Task<std::optional<SessionCredentials>> DemoControlClient::fetchSessionCredentials(std::string sessionId,
                                                                                          CancellationToken) {
    // Example: right after startSession the state is starting and publicIp is empty, so this
    // returns nothing until a status read after readyDelay has moved the session to ready.
    const auto& s = session_;
    if (s.sessionId == sessionId && s.serverState == ServerState::ready && s.desired == "on" && s.expiresAt &&
        s.publicIp && clock_->now() >= credentialsReadyAt_)
        co_return placeholderCredentials(s);
    co_return std::nullopt;
}

QCoro::Task<ServerSession> DemoControlClient::switchLocation(std::string sessionId, std::string, std::string region,
                                                             CancellationToken) {
    // The application stages a switch only while connected, when the preview session always has
    // an expiry; without one the target simply expires at once.
    const auto id = newUUID();
    SwitchTarget target(id, std::move(region), ServerState::starting, "on", session_.expiresAt.value_or(0));
    // A new switch replaces any staged one and restarts the switchDelay wait.
    staged_ = LocationSwitch(id, std::move(sessionId), "preparing", true, std::nullopt, std::move(target));
    switchReadyAt_ = clock_->now() + switchDelay;
    co_return switchView(*staged_);
}

QCoro::Task<std::optional<SessionCredentials>> DemoControlClient::fetchSwitchCredentials(std::string switchId,
                                                                                         CancellationToken) {
    // Readiness is judged by switchReadyAt_ alone, so no status read is needed first.
    if (staged_ && staged_->id == switchId && clock_->now() >= switchReadyAt_) {
        const SwitchTarget target(switchId, staged_->target.region, ServerState::ready, "on", staged_->target.expiresAt,
                                  targetAddress);
        co_return placeholderCredentials(target.session());
    }
    co_return std::nullopt;
}

QCoro::Task<ServerSession> DemoControlClient::commitSwitch(std::string switchId, CancellationToken) {
    if (staged_ && staged_->id == switchId) {
        const SwitchTarget target(switchId, staged_->target.region, ServerState::ready, "on", staged_->target.expiresAt,
                                  targetAddress, targetInstance);
        // The target becomes the whole session and staged_ is cleared. A repeated commit with the
        // same id is answered by the check below.
        session_ = target.session();
        staged_.reset();
        co_return ServerSession(session_);
    }
    if (session_.sessionId == switchId) co_return ServerSession(session_);
    // Any other id fails, including one whose switch was cancelled.
    throw KelvoError("Switch expired.");
}

QCoro::Task<ServerSession> DemoControlClient::cancelSwitch(std::string, CancellationToken) {
    // Drops whatever is staged, whatever id is given.
    staged_.reset();
    co_return ServerSession(session_);
}

}  // namespace kelvo
