// The AWS sign-in service's OAuth endpoints over HTTPS on 127.0.0.1, reached by its real host name
// through the ConnectProxy. It checks what the real service checks:
//  - "/v1/register" (POST, JSON): a public client ("token_endpoint_auth_method" "none") with
//    loopback redirect URIs, grant type "authorization_code", response type "code"; answers a
//    client id "arn:aws:signin:us-east-1::external-client/dcr/<uuid>";
//  - "/v1/authorize" (GET): a registered client and exactly one of its redirect URIs, response
//    type "code", a state, an S256 code challenge and the MCP resource. The person's answer on
//    the page is the test's (setConsent): 302 to the redirect URI with "code" and "state", or with
//    "error" and "state". An unknown client or redirect URI gets a 400 page and no redirect;
//  - "/v1/token" (POST, form): grant type "authorization_code", the code's client id, redirect
//    URI and resource, and the verifier whose S256 challenge went to "/v1/authorize"; a code
//    counts once, also when the exchange fails.
// Replies can be edited before they go out, for replies the real service would never give, and
// the next request of a route can be refused with any status.
#pragma once

#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "tests/fakes/RecordedRequest.h"

namespace kelvo {
class Clock;
}

namespace kelvo::fakes {

class ConnectProxy;
class HttpExchange;
class HttpsServer;

class FakeAWSSignIn : public QObject {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;

    struct Options {
        QString host = QStringLiteral("us-east-1.signin.aws.amazon.com");
        // The MCP endpoint URL every authorization and exchange must name as its resource.
        std::string resource = "https://aws-mcp.us-east-1.api.aws/mcp";
        std::string accessTokenPrefix = "aoaA";
        std::string refreshTokenPrefix = "aorA";
        double expiresIn = 900;
    };

    enum class Consent { Approve, Decline };

    FakeAWSSignIn(const QSslConfiguration& tls, const Clock& clock, QObject* parent = nullptr);
    FakeAWSSignIn(const QSslConfiguration& tls, const Clock& clock, Options options, QObject* parent = nullptr);
    ~FakeAWSSignIn() override;

    bool listen();
    quint16 port() const;
    void routeThrough(ConnectProxy& proxy) const;
    const Options& options() const { return options_; }

    void setConsent(Consent consent) { consent_ = consent; }
    // Changes the next replies of a route ("/v1/register", "/v1/token") before they are sent.
    void editReplies(const std::string& path, std::function<void(Json& reply)> edit) { edits_[path] = std::move(edit); }

    // Answers the next request of a route with this status and body (JSON when not empty) instead,
    // as the service refuses a call for reasons the fake does not model (an expired code, a
    // throttled client). The request is recorded; nothing else changes.
    void failNext(const QByteArray& path, int status, QByteArray body = {}) {
        refusals_[path] = {status, std::move(body)};
    }

    // Whether an access token was issued by this service (the MCP server's bearer check).
    bool issued(const std::string& accessToken) const { return accessTokens_.contains(accessToken); }
    const QList<RecordedRequest>& requests() const { return requests_; }
    QList<RecordedRequest> requests(const QByteArray& path) const;
    int registeredClients() const { return static_cast<int>(clients_.size()); }

private:
    struct Client {
        std::vector<std::string> redirectURIs;
    };
    struct Grant {
        std::string clientId;
        std::string redirectURI;
        std::string challenge;
        std::string resource;
        bool used = false;
    };

    void handle(const std::shared_ptr<HttpExchange>& exchange);
    void registerClient(const std::shared_ptr<HttpExchange>& exchange);
    void authorize(const std::shared_ptr<HttpExchange>& exchange);
    void token(const std::shared_ptr<HttpExchange>& exchange);
    void sendJson(const std::shared_ptr<HttpExchange>& exchange, int status, Json body, const std::string& path);

    Options options_;
    HttpsServer* server_;
    Consent consent_ = Consent::Approve;
    std::map<std::string, std::function<void(Json&)>> edits_;
    std::map<QByteArray, std::pair<int, QByteArray>> refusals_;
    std::map<std::string, Client> clients_;
    std::map<std::string, Grant> codes_;
    std::set<std::string> accessTokens_;
    QList<RecordedRequest> requests_;
};

}  // namespace kelvo::fakes
