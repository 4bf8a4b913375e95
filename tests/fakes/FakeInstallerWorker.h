// The installer worker that the installer stack starts, on its Lambda function-URL host
// (default "kf7worker0a1b2c.lambda-url.us-west-2.on.aws"). It belongs to one installation package
// (expect(), with the package request's options) and checks what the real worker checks:
//  - POST "claim" with the hand-off secret as bearer (its digest must be the package's), the
//    two tokens whose digests the package named and "cancel" false; accepted once, then refused
//    as consumed; a wrong bearer is 403;
//  - GET "status" with the status secret as bearer (else 403): "WAITING" before the claim, then
//    the scripted replies in order (the last repeats). A "COMPLETE" reply opens the
//    installation's pairing window and names its pairing page;
//  - POST "pair" with the status secret: the open window's id, the proposal and the fingerprint
//    of the package's first device key; approves that proposal at the installation.
// gone() answers 403 to everything. Every request is recorded.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "tests/fakes/RecordedRequest.h"

class QSslConfiguration;

namespace kelvo {
class Clock;
}

namespace kelvo::fakes {

class ConnectProxy;
class FakeInstallation;
class HttpsServer;

class FakeInstallerWorker : public QObject {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;

    FakeInstallerWorker(const QSslConfiguration& tls, const Clock& clock, FakeInstallation& installation,
                        QString host = QStringLiteral("kf7worker0a1b2c.lambda-url.us-west-2.on.aws"));
    ~FakeInstallerWorker() override;

    bool listen();
    void routeThrough(ConnectProxy& proxy) const;
    // "https://<host>/": the stack's "SetupURL".
    QString baseURL() const { return QStringLiteral("https://") + host_ + QStringLiteral("/"); }

    // The package request's options this worker belongs to.
    void expect(const Json& planOptions) { plan_ = planOptions; }
    // Status replies after the claim, in order; the last one repeats.
    void setStatusReplies(std::deque<Json> replies) { replies_ = std::move(replies); }
    // The reply of a finished installation, naming the installation's pairing page.
    Json completeReply() const;
    // The next claim gets this status and body.
    void refuseNextClaim(int status, Json body) { claimRefusal_ = {status, std::move(body)}; }
    void setGone(bool gone) { gone_ = gone; }
    // The pairing is not approved (the worker answers "pair" but the installation never accepts).
    void setApprovesPairing(bool approves) { approves_ = approves; }

    bool claimed() const { return claimed_; }
    QList<RecordedRequest> requests() const { return requests_; }
    QList<RecordedRequest> requests(const QByteArray& path) const;

private:
    void answer(const RecordedRequest& request, const std::function<void(int, const Json&)>& respond);
    bool bearerMatches(const RecordedRequest& request, const char* digestKey) const;

    std::unique_ptr<HttpsServer> server_;
    FakeInstallation& installation_;
    QString host_;
    std::optional<Json> plan_;
    std::deque<Json> replies_;
    std::optional<std::pair<int, Json>> claimRefusal_;
    bool claimed_ = false;
    bool gone_ = false;
    bool approves_ = true;
    QList<RecordedRequest> requests_;
};

}  // namespace kelvo::fakes
