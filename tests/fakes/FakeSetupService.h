// The setup service's installation endpoints on one https host (default "setup.brindlevpn.org"):
//  - POST "api/native-redeem" {"code", "deviceSecret"}: a known, valid code is bound to the first
//    device secret that redeems it (the same secret may redeem it again); an expired code answers
//    410, a code already linked to another secret (or marked linked) 409, an unknown code 404;
//  - POST "api/native-plan" {"code", "deviceSecret", "options"}: only for the device secret that
//    redeemed the code; the options are checked as the service would (every key and type, the
//    digests as 64 lowercase hex digits, the account equal to the identity's, the audience, a
//    deadline within ten minutes); answers the package {"version", "template", "rootURL",
//    "expiresAt"}.
// Every request is recorded. onPlan sees the options of each package handed out (the installer
// worker checks the hand-off against them).
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tests/fakes/RecordedRequest.h"

class QSslConfiguration;

namespace kelvo {
class Clock;
}

namespace kelvo::fakes {

class ConnectProxy;
class HttpsServer;

class FakeSetupService : public QObject {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;
    enum class CodeState { valid, expired, linked };

    FakeSetupService(const QSslConfiguration& tls, const Clock& clock,
                     QString host = QStringLiteral("setup.brindlevpn.org"));
    ~FakeSetupService() override;

    bool listen();
    void routeThrough(ConnectProxy& proxy) const;
    QString origin() const { return QStringLiteral("https://") + host_; }

    // A new code (43 base64url characters) in that state; awsSignup goes into its redemption reply.
    std::string addCode(CodeState state = CodeState::valid, std::optional<Json> awsSignup = std::nullopt);
    void setCodeState(const std::string& code, CodeState state);
    // The device secret that redeemed the code, if any.
    std::optional<std::string> redeemedBy(const std::string& code) const;

    // The package's template, root template URL, life (seconds) and the audience it requires.
    void setTemplate(Json templ) { template_ = std::move(templ); }
    void setRootURL(std::string url) { rootURL_ = std::move(url); }
    void setPlanLifetime(double seconds) { planLifetime_ = seconds; }
    void setAudience(std::string audience) { audience_ = std::move(audience); }
    // The next requests to that path ("/api/native-plan") get this status and body instead.
    void failNext(const QByteArray& path, int status, QByteArray body = R"({"error":"failed"})", int times = 1);

    std::function<void(const Json& options)> onPlan;

    QList<RecordedRequest> requests() const { return requests_; }
    QList<RecordedRequest> requests(const QByteArray& path) const;

    // A small installer template: the root template URL parameter, a named IAM role (so it needs
    // CAPABILITY_NAMED_IAM) and the worker's "SetupURL" output.
    static Json defaultTemplate();

private:
    void answer(const RecordedRequest& request, const std::function<void(int, QByteArray)>& respond);
    std::optional<std::string> planRefusal(const Json& options) const;

    std::unique_ptr<HttpsServer> server_;
    const Clock& clock_;
    QString host_;
    struct Code {
        CodeState state = CodeState::valid;
        std::optional<Json> awsSignup;
        std::optional<std::string> deviceSecret;
    };
    std::map<std::string, Code> codes_;
    Json template_ = defaultTemplate();
    std::string rootURL_ = "https://brindlevpn-releases.s3.us-west-2.amazonaws.com/releases/1.2.0/root.json";
    double planLifetime_ = 1800;
    std::string audience_;
    std::map<QByteArray, std::vector<std::pair<int, QByteArray>>> failures_;
    QList<RecordedRequest> requests_;
};

}  // namespace kelvo::fakes
