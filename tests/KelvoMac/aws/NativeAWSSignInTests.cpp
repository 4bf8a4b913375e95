// The whole AWS sign-in against the OAuth fake, with the scripted browser following the
// authorization page's redirect to the loopback listener, and each refusal of the replies.
#include <QHostAddress>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>
#include <nlohmann/json.hpp>

#include "KelvoMac/aws/EmbeddedAWSBrowserPresenter.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Json.h"
#include "tests/KelvoMac/aws/AWSFixture.h"

namespace kelvo::awstest {
namespace {

using Json = nlohmann::ordered_json;

class NativeAWSSignInTest : public AWSFixture {
protected:
    QCoro::Task<NativeGrant> signIn(bool createAccount = false, std::optional<AWSSignupDetails> details = {}) {
        return NativeAWS::signIn(createAccount, std::move(details), {}, signInEnvironment());
    }
    // After any outcome the listener accepts nothing and no browser is left on screen.
    void expectNothingLeft() {
        ASSERT_TRUE(browserMade());
        EXPECT_TRUE(browser().stopped());
        EXPECT_EQ(EmbeddedAWSBrowserPresenter::shared().session(), nullptr);
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, browser().arguments().callbackPort);
        EXPECT_FALSE(probe.waitForConnected(2000));
    }
    static std::map<QString, QString> query(const QString& url) {
        std::map<QString, QString> out;
        for (const auto& [k, v] : QUrlQuery(QUrl(url).query(QUrl::FullyEncoded)).queryItems(QUrl::FullyDecoded))
            out[k] = v;
        return out;
    }
    static std::map<QString, QString> form(const QByteArray& body) {
        auto text = body;
        text.replace('+', ' ');
        return query("http://x/?" + QString::fromLatin1(text));
    }
};

TEST_F(NativeAWSSignInTest, SignsInWithPKCEAndEndsAtTheLoopbackListener) {
    const double before = scheduler.clock().now();
    const auto grant = apitest::await(signIn());

    EXPECT_TRUE(grant.clientID.starts_with("arn:aws:signin:us-east-1::external-client/dcr/"));
    EXPECT_TRUE(signInService->issued(grant.access));
    EXPECT_TRUE(grant.refresh.starts_with("aorA"));
    EXPECT_DOUBLE_EQ(grant.expires, before + 900);

    // The registration as the Part fixes it.
    const auto registrations = signInService->requests("/v1/register");
    ASSERT_EQ(registrations.size(), 1);
    const auto redirect = "http://127.0.0.1:" + std::to_string(browser().arguments().callbackPort) + "/oauth/callback";
    EXPECT_EQ(Json::parse(registrations[0].body.toStdString()), (Json{{"client_name", "Brindle VPN"},
                                                                      {"grant_types", {"authorization_code"}},
                                                                      {"redirect_uris", {redirect}},
                                                                      {"response_types", {"code"}},
                                                                      {"token_endpoint_auth_method", "none"}}));

    // The browser went to the authorization page and was redirected to the listener's address.
    ASSERT_GE(browser().visited().size(), 2);
    const auto authorize = query(browser().visited()[0]);
    EXPECT_EQ(authorize.size(), 7u);
    EXPECT_EQ(authorize.at("response_type"), "code");
    EXPECT_EQ(authorize.at("code_challenge_method"), "S256");
    EXPECT_EQ(authorize.at("redirect_uri").toStdString(), redirect);
    EXPECT_EQ(authorize.at("resource"), "https://aws-mcp.us-east-1.api.aws/mcp");
    EXPECT_EQ(authorize.at("client_id").toStdString(), grant.clientID);
    EXPECT_EQ(authorize.at("state").size(), 43);
    EXPECT_TRUE(browser().visited()[1].startsWith(QString::fromStdString(redirect) + "?code="));

    // The exchange: exactly six form fields; the verifier is the one whose challenge went out.
    const auto exchanges = signInService->requests("/v1/token");
    ASSERT_EQ(exchanges.size(), 1);
    const auto fields = form(exchanges[0].body);
    EXPECT_EQ(fields.size(), 6u);
    EXPECT_EQ(fields.at("grant_type"), "authorization_code");
    EXPECT_EQ(fields.at("redirect_uri").toStdString(), redirect);
    EXPECT_EQ(crypto::base64url(crypto::sha256(fields.at("code_verifier").toStdString())),
              authorize.at("code_challenge").toStdString());
    EXPECT_NE(fields.at("code_verifier"), authorize.at("state"));
    expectNothingLeft();

    // A second sign-in draws a new state and verifier.
    const auto firstState = authorize.at("state");
    apitest::await(signIn());
    EXPECT_NE(query(browser().visited()[0]).at("state"), firstState);
}

TEST_F(NativeAWSSignInTest, AForeignClientIdEndsTheSignInBeforeAnyPageOpens) {
    for (const Json& id : {Json("arn:aws:signin:us-west-2::external-client/dcr/x"), Json(7), Json()}) {
        signInService->editReplies("/v1/register", [id](Json& reply) {
            if (id.is_null())
                reply.erase("client_id");
            else
                reply["client_id"] = id;
        });
        bool opened = false;
        auto environment = signInEnvironment();
        auto factory = environment.browserFactory;
        environment.browserFactory = [&opened, factory](AWSBrowserSession::Arguments a) {
            opened = true;
            return factory(std::move(a));
        };
        EXPECT_EQ(outcomeOf(NativeAWS::signIn(false, {}, {}, environment)), "AWS sign-in is unavailable.") << id;
        EXPECT_FALSE(opened);
    }
}

TEST_F(NativeAWSSignInTest, RefusesTokenRepliesItDoesNotSupport) {
    const std::string access = "aoaA" + std::string(16380, 'x');
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"expires_in 3600", [](Json& r) { r["expires_in"] = 3600; }, true},
        {"token of 16384 characters", [&](Json& r) { r["access_token"] = access; }, true},
        {"BEARER", [](Json& r) { r["token_type"] = "BEARER"; }, true},
        {"beArer", [](Json& r) { r["token_type"] = "beArer"; }, true},
        {"expires_in 3600.5", [](Json& r) { r["expires_in"] = 3600.5; }, false},
        {"expires_in 0", [](Json& r) { r["expires_in"] = 0; }, false},
        {"expires_in negative", [](Json& r) { r["expires_in"] = -5; }, false},
        {"expires_in text", [](Json& r) { r["expires_in"] = "900"; }, false},
        {"token of 16385 characters", [&](Json& r) { r["access_token"] = access + "x"; }, false},
        {"no token type", [](Json& r) { r.erase("token_type"); }, false},
        {"other token type", [](Json& r) { r["token_type"] = "mac"; }, false},
        {"refresh with the access prefix", [](Json& r) { r["refresh_token"] = "aoaA-r"; }, false},
        {"access with the refresh prefix", [](Json& r) { r["access_token"] = "aorA-a"; }, false},
        {"no refresh token", [](Json& r) { r.erase("refresh_token"); }, false},
    };
    for (const auto& c : cases) {
        signInService->editReplies("/v1/token", c.edit);
        EXPECT_EQ(outcomeOf(signIn()), c.accepted ? "<no error>" : "AWS returned an unsupported sign-in.") << c.name;
        expectNothingLeft();
    }
}

// A refusal by the service is its reply, whatever the status: the sentence names the step and
// the status, with or without a body (400 is how an expired or reused code is refused).
TEST_F(NativeAWSSignInTest, ARefusedStepNamesItsStatus) {
    struct Case {
        QByteArray path;
        int status;
        QByteArray body;
        std::string message;
    };
    const QByteArray invalidGrant = R"({"error":"invalid_grant"})";
    const Case cases[] = {
        {"/v1/token", 400, invalidGrant, "AWS sign-in exchange failed (HTTP 400). Try again."},
        {"/v1/token", 400, {}, "AWS sign-in exchange failed (HTTP 400). Try again."},
        {"/v1/token", 401, R"({"error":"invalid_client"})", "AWS sign-in exchange failed (HTTP 401). Try again."},
        {"/v1/token", 418, {}, "AWS sign-in exchange failed (HTTP 418). Try again."},
        {"/v1/token", 429, invalidGrant, "AWS sign-in exchange failed (HTTP 429). Try again."},
        {"/v1/token", 500, {}, "AWS sign-in exchange failed (HTTP 500). Try again."},
        {"/v1/register", 400, R"({"error":"invalid_client_metadata"})",
         "AWS sign-in registration failed (HTTP 400). Try again."},
        {"/v1/register", 407, {}, "AWS sign-in registration failed (HTTP 407). Try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString() + " " + std::to_string(c.status) + " " + c.body.toStdString());
        signInService->failNext(c.path, c.status, c.body);
        EXPECT_EQ(outcomeOf(signIn()), c.message);
        if (c.path == "/v1/token") expectNothingLeft();  // a refused registration opens no browser
    }
    EXPECT_EQ(signInService->requests("/v1/token").size(), 6);
}

TEST_F(NativeAWSSignInTest, ADeclinedAuthorizationEndsTheSignIn) {
    signInService->setConsent(fakes::FakeAWSSignIn::Consent::Decline);
    EXPECT_EQ(outcomeOf(signIn()), "AWS sign-in was declined.");
    EXPECT_TRUE(signInService->requests("/v1/token").isEmpty());
    expectNothingLeft();
}

TEST_F(NativeAWSSignInTest, ClosingTheBrowserCancelsTheSignIn) {
    autoStartBrowser = false;
    apitest::Watched<NativeGrant> result(signIn());
    ASSERT_TRUE(apitest::spinUntil([&] { return browserMade(); }));
    browser().cancel();
    EXPECT_THROW(result.get(), CancellationError);
    expectNothingLeft();
}

TEST_F(NativeAWSSignInTest, ACreateAccountSignInOpensTheSignupPageWithItsDetails) {
    autoStartBrowser = false;
    apitest::Watched<NativeGrant> result(signIn(true, AWSSignupDetails{"a@b.co", "Acme"}));
    ASSERT_TRUE(apitest::spinUntil([&] { return browserMade(); }));
    EXPECT_TRUE(browser().arguments().startsWithSignup);
    EXPECT_EQ(browser().arguments().signupDetails, (AWSSignupDetails{"a@b.co", "Acme"}));
    // After signing up, the person reaches the authorization page and signs in.
    browser().navigate(QString::fromStdString(browser().arguments().authorizationURL));
    EXPECT_TRUE(signInService->issued(result.get().access));
}

TEST_F(NativeAWSSignInTest, AGrantSurvivesItsStoredForm) {
    const NativeGrant grant{"client", "aoaA1", "aorA2", 1700000123.5};
    EXPECT_EQ(NativeGrant::decode(grant.encode()), grant);
    EXPECT_EQ(grant.encode(), R"({"clientID":"client","access":"aoaA1","refresh":"aorA2","expires":1700000123.5})");
    EXPECT_THROW(NativeGrant::decode(R"({"clientID":"c","access":"a","refresh":"r"})"), json::JsonError);
    EXPECT_EQ(NativeGrant::decode(R"({"clientID":"c","access":"a","refresh":"r","expires":1,"x":2})").expires, 1);
}

}  // namespace
}  // namespace kelvo::awstest
