#include "tests/KelvoMac/aws/AWSFixture.h"

#include <QSslConfiguration>
#include <QTemporaryDir>

#include "KelvoMac/aws/EmbeddedAWSBrowserPresenter.h"
#include "Platform/app/NetworkAccess.h"
#include "tests/fakes/TestNetwork.h"

namespace kelvo::awstest {

fakes::TestPki& AWSFixture::pki() {
    static fakes::TestPki* instance =
        fakes::makeKeptPki({QStringLiteral("us-east-1.signin.aws.amazon.com"),
                            QStringLiteral("aws-mcp.us-east-1.api.aws"), QStringLiteral("signin.aws.amazon.com")});
    return *instance;
}

fakes::ConnectProxy& AWSFixture::proxy() {
    static fakes::ConnectProxy* instance = fakes::makeKeptProxy(pki());
    return *instance;
}

void AWSFixture::SetUp() {
    auto& routes = proxy();
    NetworkAccess::shared().clearConnectionCache();
    routes.closeTunnels();
    EmbeddedAWSBrowserPresenter::shared().setSession(nullptr);

    account = std::make_unique<fakes::FakeAWSAccount>();
    signInService = std::make_unique<fakes::FakeAWSSignIn>(pki().serverConfiguration(), scheduler.clock());
    ASSERT_TRUE(signInService->listen());
    signInService->routeThrough(routes);
    mcp = std::make_unique<fakes::FakeMCPServer>(pki().serverConfiguration(), scheduler.clock(), *account);
    ASSERT_TRUE(mcp->listen());
    mcp->routeThrough(routes);
    mcp->setTokenCheck(
        [this](const std::string& bearer) { return bearer == testBearer || signInService->issued(bearer); });
    transport = std::make_unique<InstallTransport>(scheduler);

    // The watch lives with its context: a test that sets up again keeps exactly one.
    watchContext_ = std::make_unique<QObject>();
    QObject::connect(&EmbeddedAWSBrowserPresenter::shared(), &EmbeddedAWSBrowserPresenter::sessionChanged,
                     watchContext_.get(), [this] {
                         auto shown = EmbeddedAWSBrowserPresenter::shared().session();
                         auto scripted = *lastBrowser;
                         if (autoStartBrowser && shown && shown == scripted)
                             scripted->start(scripted->arguments().startsWithSignup);
                     });
}

void AWSFixture::TearDown() {
    watchContext_.reset();
    EmbeddedAWSBrowserPresenter::shared().setSession(nullptr);
    mcp.reset();
    signInService.reset();
    transport.reset();
    // Cancelled sleeps wake from the event loop: let them go before the scheduler does.
    VirtualSleepScheduler::drainEvents();
}

std::unique_ptr<NativeAWS> AWSFixture::connectedSession() {
    auto session = std::make_unique<NativeAWS>(testGrant(), *transport);
    apitest::await(session->connect());
    return session;
}

NativeAWS::SignInEnvironment AWSFixture::signInEnvironment() {
    NativeAWS::SignInEnvironment environment;
    environment.transport = transport.get();
    environment.scheduler = &scheduler;
    environment.browserFactory = ScriptedBrowserSession::factory(lastBrowser);
    return environment;
}

}  // namespace kelvo::awstest
