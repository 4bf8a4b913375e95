// The AWS sign-in service, the AWS-hosted MCP server and one in-memory AWS account, reached by
// their real host names through the CONNECT proxy with the test CA trusted, and the setup
// transport on virtual time. Real sockets move while a test spins the event loop.
#pragma once

#include <gtest/gtest.h>

#include <QObject>
#include <memory>

#include "KelvoMac/aws/InstallTransport.h"
#include "KelvoMac/aws/NativeAWS.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "tests/KelvoMac/api/ApiTestSupport.h"
#include "tests/KelvoMac/aws/ScriptedBrowserSession.h"
#include "tests/fakes/ConnectProxy.h"
#include "tests/fakes/FakeAWSAccount.h"
#include "tests/fakes/FakeAWSSignIn.h"
#include "tests/fakes/FakeMCPServer.h"
#include "tests/fakes/TestPki.h"

namespace kelvo::awstest {

class AWSFixture : public ::testing::Test {
protected:
    // A bearer the MCP fake accepts without a sign-in, for tests of the session alone.
    static constexpr const char* testBearer = "aoaA-test-bearer";

    static fakes::TestPki& pki();
    static fakes::ConnectProxy& proxy();

    void SetUp() override;
    void TearDown() override;

    NativeGrant testGrant() const {
        return {"arn:aws:signin:us-east-1::external-client/dcr/test", testBearer, "aorA-r", 0};
    }
    // A session on the test grant, connected to the MCP fake.
    std::unique_ptr<NativeAWS> connectedSession();
    NativeAWS::SignInEnvironment signInEnvironment();
    ScriptedBrowserSession& browser() const { return ScriptedBrowserSession::lastOf(lastBrowser); }
    bool browserMade() const { return lastBrowser && *lastBrowser; }

    VirtualSleepScheduler scheduler;
    std::unique_ptr<fakes::FakeAWSAccount> account;
    std::unique_ptr<fakes::FakeAWSSignIn> signInService;
    std::unique_ptr<fakes::FakeMCPServer> mcp;
    std::unique_ptr<InstallTransport> transport;
    ScriptedBrowserSession::Last lastBrowser = std::make_shared<std::shared_ptr<ScriptedBrowserSession>>();
    // The window shows a new session and starts it; tests that play the window themselves turn it off.
    bool autoStartBrowser = true;

private:
    std::unique_ptr<QObject> watchContext_;
};

// The message of the KelvoError a task ended with, "cancelled", or "<no error>".
template <typename T>
std::string outcomeOf(QCoro::Task<T>&& task) {
    try {
        apitest::await(std::move(task));
    } catch (const KelvoError& e) {
        return e.message();
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (const std::exception& e) {
        return std::string("<other error: ") + e.what() + ">";
    }
    return "<no error>";
}

}  // namespace kelvo::awstest
