// The sign-up form preparation in the real web engine against the fake AWS sign-up page.
#include <QWebEnginePage>
#include <QWebEngineView>
#include <nlohmann/json.hpp>

#include "tests/KelvoMac/aws/browser/BrowserFixture.h"

namespace kelvo::browsertest {
namespace {

using Signup = fakes::FakeAWSWebPages::Signup;

// Valid details; the rows compare the form fields and the posted body against these.
const AWSSignupDetails kDetails{"owner@example.com", "Brindle VPN"};

class SignupPreparationTest : public BrowserFixture {
protected:
    // A sign-up session on the regional authorization address, started at once with the sign-up
    // flag set.
    std::shared_ptr<EmbeddedAWSBrowserSession> startSignup(std::optional<AWSSignupDetails> details = kDetails) {
        auto session = makeSession("https://us-east-1.signin.aws.amazon.com/v1/authorize", true, std::move(details));
        session->start(true);
        return session;
    }
    // Reads an input's current value by its element id, as text.
    QString field(EmbeddedAWSBrowserSession& session, const char* id) {
        return run(session, QString("document.getElementById('%1').value").arg(id)).toString();
    }
};

// Right after start both flags are set. Preparation then ends on the register page ready for email
// verification with no message, and exactly one verification request was posted whose JSON body
// holds the email and the account name as filled in.
TEST_F(SignupPreparationTest, FillsAndSubmitsTheFormUpToTheVerificationStep) {
    auto session = startSignup();
    EXPECT_TRUE(session->preparingSignup());
    EXPECT_TRUE(session->creatingAccount());
    ASSERT_TRUE(driveUntil([&] { return !session->preparingSignup(); }));
    EXPECT_TRUE(session->emailVerificationReady());
    EXPECT_FALSE(session->error());
    EXPECT_EQ(currentURL(*session), "https://signin.aws.amazon.com/signup?request_type=register");
    // The button was pressed once, with the details as typed into the form.
    const auto posted = pages->verificationRequests();
    ASSERT_EQ(posted.size(), 1);
    EXPECT_EQ(nlohmann::json::parse(posted[0].toStdString()),
              (nlohmann::json{{"email", kDetails.email}, {"accountName", kDetails.accountName}}));
}

// In each row the page decides how preparation ends, and none of them posts a verification
// request.
TEST_F(SignupPreparationTest, EndsAsThePageDecides) {
    struct Case {
        const char* name;
        Signup page;
        bool verification;
        std::optional<QString> error;
        QString emailAfter;
    };
    const std::vector<Case> cases{
        {"the page already asks for the code", Signup::verification, true, std::nullopt, ""},
        {"the person typed another address", Signup::typedByHand, false, std::nullopt, "someone.else@example.org"},
        {"the button never becomes enabled", Signup::stuck, false,
         QString::fromUtf8(EmbeddedAWSBrowserSession::kSignupGaveUp), "owner@example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pages->setSignup(c.page);
        // Virtual time at the start, so the row that gives up can be shown to have waited at least
        // 10 s.
        const auto began = scheduler.clock().continuous();
        auto session = startSignup();
        ASSERT_TRUE(driveUntil([&] { return !session->preparingSignup(); }, 60));
        EXPECT_EQ(session->emailVerificationReady(), c.verification);
        EXPECT_EQ(session->error(), c.error);
        // The verification row is left out of the field check; the other rows check the email
        // field as the preparation left it.
        if (c.page != Signup::verification) {
            EXPECT_EQ(field(*session, "emailAddress"), c.emailAfter);
        }
        if (c.error) {
            EXPECT_GE(scheduler.clock().continuous() - began, std::chrono::seconds(10));
        }
        EXPECT_TRUE(pages->verificationRequests().isEmpty());
        session->stop();
    }
}

TEST_F(SignupPreparationTest, RunsOnlyForAnAccountWithValidDetails) {
    // Invalid details are dropped at construction; a sign-in never prepares the form.
    auto invalid = startSignup(AWSSignupDetails{"not an address", "Brindle VPN"});
    EXPECT_FALSE(invalid->signupDetails());
    EXPECT_FALSE(invalid->preparingSignup());
    ASSERT_TRUE(loaded(*invalid, "/signup"));
    EXPECT_EQ(field(*invalid, "emailAddress"), "");

    // Valid details but start(false): a sign-in neither prepares the form nor holds a preparation.
    auto signIn = makeSession("https://signin.aws.amazon.com/signup?request_type=register", false, kDetails);
    signIn->start(false);
    EXPECT_FALSE(signIn->preparingSignup());
    EXPECT_FALSE(signIn->preparation());
}

TEST_F(SignupPreparationTest, ClosingTheWindowEndsThePreparationWithoutAMessage) {
    pages->setSignup(Signup::stuck);
    auto session = startSignup();
    // The account name in the form shows that preparation is under way before the cancel.
    ASSERT_TRUE(driveUntil([&] { return field(*session, "accountName") == "Brindle VPN"; }));
    // Cancelling ends the preparation and reports one completion with no URL, but sets no message.
    session->cancel();
    ASSERT_TRUE(driveUntil([&] { return !session->preparingSignup(); }, 5));
    EXPECT_EQ(completions, std::vector<std::string>{"<none>"});
    EXPECT_FALSE(session->error());
}

}  // namespace
}  // namespace kelvo::browsertest
