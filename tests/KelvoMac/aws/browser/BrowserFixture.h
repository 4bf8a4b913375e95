// The real web engine against the AWS fakes: the sign-in service, the sign-up origin's pages and
// the MCP server, reached by their real host names through the CONNECT proxy. The engine trusts
// the test CA through the NSS database of a private HOME made before it starts; nothing in the
// product accepts an untrusted certificate. One engine per test binary; each session has its own
// off-the-record profile.
#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "KelvoMac/aws/browser/EmbeddedAWSBrowserSession.h"
#include "tests/KelvoMac/aws/AWSFixture.h"
#include "tests/fakes/FakeAWSWebPages.h"

namespace kelvo::browsertest {

class BrowserFixture : public awstest::AWSFixture {
public:
    // Before the first page: the test CA in the NSS database of a new HOME, the proxy variables.
    static void prepareEngine();

protected:
    void SetUp() override;
    void TearDown() override;

    // A session on the test's virtual scheduler; its completion records what it was called with.
    std::shared_ptr<EmbeddedAWSBrowserSession> makeSession(const std::string& authorizationURL, bool signup = false,
                                                           std::optional<AWSSignupDetails> details = {});
    // Spins the event loop (real time) until `done`, moving virtual time over the short pauses of
    // the session's scripts but never as far as its 15 s and 30 s limits.
    bool driveUntil(const std::function<bool()>& done, double seconds = 20);
    bool loaded(const EmbeddedAWSBrowserSession& session, const QString& path, double seconds = 20);
    static QString currentURL(const EmbeddedAWSBrowserSession& session);
    // The value of a script in the page, e.g. to press a link as the person would.
    static QVariant run(EmbeddedAWSBrowserSession& session, const QString& script);

    std::unique_ptr<fakes::FakeAWSWebPages> pages;
    // What each session's completion received, in order: the URL, or "<none>".
    std::vector<std::string> completions;
    std::uint16_t callbackPort = 0;
};

}  // namespace kelvo::browsertest
