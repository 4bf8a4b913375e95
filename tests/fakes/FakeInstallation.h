// The state and the routes of one fake installation of the deployed backend: its control API
// (sessions, credentials, location switches, locations, devices, server settings, pairing
// window and approvals, self-applied updates, live-status tickets) and its pairing endpoints
// ("api/window", "api/proposals"). No networking here: FakeBackend feeds it requests that have
// passed authorization and sends its replies.
//
// Server state moves only when the test says so (setSessionReady, setSwitchReady, ...), unless
// autoAdvance is on, in which case every transition completes at once after the reply.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <map>
// Test code: the full JSON header is fine here, and the records below hold JSON values.
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/core/Bytes.h"
#include "tests/fakes/RecordedRequest.h"
#include "tests/fakes/RequestVerifier.h"

namespace kelvo {
class Clock;
}

namespace kelvo::fakes {

using Json = nlohmann::ordered_json;

struct FakeReply {
    int status = 200;
    QByteArray body;
    HeaderList headers;
};

// The PEM texts of the OpenVPN credentials the installation hands out.
struct CredentialMaterial {
    QByteArray ca;
    QByteArray cert;
    QByteArray key;
    QByteArray tlsCrypt;
    // The "credentials" text of a session's credentials: the four inline blocks.
    QByteArray inlineBlocks() const;
};

// A host name under the control API's domain (the Bundle's KelvoControlAPIDomainSuffix, else the
// API Gateway domain of us-west-2): label + suffix.
QString fakeHostName(const char* label);

class FakeInstallation {
public:
    struct Options {
        QString apiHost = fakeHostName("kf7ctl0api");
        QString pairingHost = fakeHostName("kf7pairing");
        QString liveHost = fakeHostName("kf7events0");
        QString livePath = QStringLiteral("/live");
        std::string installationId = "4f1c2a7be0d94a6c8b3e5d7f9a1c3e5b";
        std::string accountId = "123456789012";
        std::string controlRegion = "us-west-2";
        double sessionLifetime = 3600;       // seconds a session (and its credentials) lasts
        double pairingWindowLifetime = 900;  // seconds a pairing window stays open
        double ticketLifetime = 60;          // seconds a live-status ticket can be used
    };

    struct Switch {
        std::string id;
        std::string initiator;  // the device that asked for it
        std::string phase;      // "preparing", "ready", "failed", "cancelling"
        std::optional<std::string> errorMessage;
        std::string targetSessionId;
        std::string targetRegion;
        std::string targetState;
        std::string targetDesired = "on";
        double targetExpiresAt = 0;
        std::optional<std::string> targetPublicIp, targetInstanceId;
    };
    // The server session as the installation keeps it; rendered per device by sessionFor().
    struct Session {
        std::string sessionId;
        std::string serverState;
        std::string desired;
        std::string region;
        double requestedAt = 0;
        double expiresAt = 0;
        std::optional<double> instanceRunningAt, serverReadyAt;
        std::optional<std::string> publicIp, stopReason, errorMessage, instanceId;
        std::optional<bool> deleteRequested;
        std::set<std::string> joined;  // key ids of the devices using the server
        std::optional<Switch> locationSwitch;
        std::optional<bool> switchCleanupPending;
        std::optional<std::string> lastSwitchId;
    };

    FakeInstallation(const Clock& clock, Options options);
    ~FakeInstallation();

    const Options& options() const { return options_; }
    RequestVerifier& verifier() { return verifier_; }
    // "https://<apiHost>" and "https://<pairingHost>", the base URLs the devices use.
    QString apiURL() const;
    QString pairingURL() const;

    // Requests on the API host that passed authorization; subject is the verifier's.
    FakeReply handleControl(const RecordedRequest& request, const QString& subject);
    // Requests on the pairing host (not signed; a proposal carries its own signature).
    FakeReply handlePairing(const RecordedRequest& request);

    // --- devices ---
    // Pairs a device by its uncompressed X9.63 public key; returns the key id.
    std::string pairDevice(const Bytes& publicKeyX963, const QString& name, std::optional<double> pairedAt = {});
    void revokeDevice(const std::string& keyId);
    bool isPaired(const std::string& keyId) const;

    // --- session ---
    // The session as the device with this key id sees it ("joined" is that device's).
    Json sessionFor(const std::string& subject) const;
    std::optional<std::string> sessionId() const;
    std::int64_t revision() const { return revision_; }
    // Called after every change of the session, for live-status pushes.
    std::function<void()> onSessionChanged;
    // Completes started, stopped, deleted and switched servers at once.
    void setAutoAdvance(bool on) { autoAdvance_ = on; }
    // The address a server gets when it becomes ready (autoAdvance and setSessionReady()).
    void setServerAddress(const QString& address) { serverAddress_ = address.toStdString(); }
    void setSessionReady(std::optional<QString> address = {});
    void setSessionStopped(const std::optional<QString>& stopReason = {});
    void setSessionError(const QString& message);
    void setSwitchReady(std::optional<QString> address = {});
    void setSwitchFailed(const QString& message);
    // Changes the session by hand; bumps the revision. Does nothing without a session.
    void editSession(const std::function<void(Session&)>& edit);
    void setBackendManifest(std::optional<Json> manifest);

    // --- other resources ---
    void setCredentialMaterial(CredentialMaterial material) { material_ = std::move(material); }
    // The "locations" array; nullopt makes GET "locations" answer 404.
    void setLocations(std::optional<Json> locations);
    void setLiveStatusAvailable(bool on) { liveStatus_ = on; }
    bool liveStatusAvailable() const { return liveStatus_; }
    // Self-applied updates: off answers 404 on "update".
    void setRemoteUpdates(bool on) { remoteUpdates_ = on; }
    void setUpdatePhase(const QString& phase, const std::optional<QString>& error = {});

    // --- pairing ---
    // Opens a window as a paired device would (POST "pairing/window"); returns its id.
    std::string openPairingWindow();
    void closePairingWindow();
    std::optional<std::string> pairingWindowId() const;
    // The invitation "api/window" serves, or nullopt when no window is open.
    std::optional<Json> invitation() const;
    // Proposals waiting in the open window, in arrival order, as the control API lists them.
    Json proposals() const;
    // Approves a proposal as a paired device would; false when there is none with that id.
    bool approveProposal(const std::string& proposalId);

    // --- access recovery ---
    // What the installation's owner function does with an owner action: {"Action": "OpenWindow",
    // "Mode": "restore"} opens the pairing window and answers {"WindowId"}; {"Action": "Approve",
    // "WindowId", "ProposalId", "Fingerprint"} approves the proposal of the open window whose key
    // has that fingerprint and answers {"approved": true}. Anything else answers {"error": text}.
    Json recoveryOwnerAction(const Json& ownerAction);
    // POST "recovery/revoke" {"clientID", "refreshToken"} (unsigned): answers {"revoked": true}
    // and records the pair; a body without both texts is refused with 400.
    FakeReply revokeRecoverySignIn(const QByteArray& body);
    const std::vector<std::pair<std::string, std::string>>& revokedRecoverySignIns() const {
        return revokedRecoverySignIns_;
    }
    // While false, "recovery/revoke" answers {"revoked": false}.
    void setRecoveryRevocationConfirmed(bool confirmed) { recoveryRevocationConfirmed_ = confirmed; }

    // --- live status ---
    // A fresh single-use ticket for the device, valid for ticketLifetime seconds.
    std::string issueTicket(const std::string& subject);
    // Uses a ticket up; returns its device, or nullopt when unknown, used or expired.
    std::optional<std::string> redeemTicket(const std::string& ticket);

private:
    struct Device {
        std::string keyId;
        QString name;
        std::optional<double> pairedAt;
    };
    struct Proposal {
        std::string proposalId;
        std::string keyId;
        Bytes publicKey;
        std::string verificationCode;
        std::optional<QString> name;
    };
    struct Idempotent {
        std::string fingerprint;  // method, path and body hash
        FakeReply reply;
    };
    struct Ticket {
        std::string subject;
        double expiresAt = 0;
        bool used = false;
    };

    FakeReply route(const RecordedRequest& request, const std::vector<std::string>& segments,
                    const std::string& subject);
    FakeReply startSession(const QByteArray& body, const std::string& subject);
    FakeReply endSession(const std::string& id, const std::string& subject);
    FakeReply stopOrDelete(const std::string& id, bool deleting);
    FakeReply credentials(const std::string& id, const std::string& subject);
    FakeReply startSwitch(const std::string& id, const QByteArray& body, const std::string& subject);
    FakeReply switchCredentials(const std::string& id);
    FakeReply commitSwitch(const std::string& id, const std::string& subject);
    FakeReply cancelSwitch(const std::string& id, const std::string& subject);
    FakeReply devices(const std::string& subject) const;
    FakeReply removeDevice(const std::string& id);
    FakeReply putSettings(const QByteArray& body);
    FakeReply pairingWindow(bool open);
    FakeReply approve(const QByteArray& body);
    FakeReply update(const QByteArray& method, const QByteArray& body);
    FakeReply ticket(const std::string& subject);
    FakeReply propose(const QByteArray& body);

    FakeReply sessionReply(const std::string& subject, std::optional<Json> extra = {}) const;
    Json credentialsJson(const std::string& sessionId, double expiresAt, const std::string& address) const;
    Json windowJson() const;
    bool regionAvailable(const std::string& region) const;
    bool windowOpen() const;
    void changed();
    void advance();

    const Clock& clock_;
    Options options_;
    RequestVerifier verifier_;
    std::vector<Device> devices_;
    std::optional<Session> session_;
    std::int64_t revision_ = 1;
    std::optional<Json> backend_;
    bool autoAdvance_ = false;
    std::string serverAddress_ = "203.0.113.10";
    CredentialMaterial material_;
    std::optional<Json> locations_;
    bool liveStatus_ = true;
    bool remoteUpdates_ = false;
    std::optional<Json> updateStatus_;
    bool fastConnection_ = false;
    std::int64_t shutdownHours_ = 1;
    std::optional<std::string> windowId_;
    double windowExpiresAt_ = 0;
    std::vector<Proposal> proposals_;
    std::vector<std::pair<std::string, std::string>> revokedRecoverySignIns_;
    bool recoveryRevocationConfirmed_ = true;
    std::map<std::string, Idempotent> idempotency_;  // subject + "\n" + key
    std::map<std::string, Ticket> tickets_;
};

}  // namespace kelvo::fakes
