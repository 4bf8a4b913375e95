// The sign-up form preparation: when an account is being created with valid details, the AWS
// sign-up page's first form is filled with the e-mail address and account name and its
// "Verify email address" button pressed, until the page asks for the e-mail verification code.
// The person finishes the sign-up by hand.
#include <QWebEnginePage>
#include <nlohmann/json.hpp>

#include "KelvoMac/aws/AWSEndpoints.h"
#include "KelvoMac/aws/browser/EmbeddedAWSBrowserSession.h"
#include "KelvoMac/aws/browser/PageScript.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {

// The body of an asynchronous function of (email, accountName, submitted, submit). It answers
// "waiting", "verification", "manual", "ready" or "submitted". %1 is the sign-up origin as a
// JSON string.
constexpr const char* kPreparationScript = R"js(
if (location.origin !== %1 || location.pathname !== '/signup') return 'waiting';
const text = document.body ? document.body.innerText : '';
if (text.includes('Confirm you are you') && text.includes('Verification code')) return 'verification';
if (submitted) return 'waiting';
const emailField = document.getElementById('emailAddress');
const nameField = document.getElementById('accountName');
const button = Array.from(document.querySelectorAll('button'))
  .find((b) => b.textContent.trim() === 'Verify email address');
if (!emailField || !nameField || !button) return 'waiting';
if ((emailField.value !== '' && emailField.value !== email) ||
    (nameField.value !== '' && nameField.value !== accountName)) return 'manual';
// The input element's own setter, so the page's framework sees the change as typed.
const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
for (const [field, value] of [[emailField, email], [nameField, accountName]]) {
  setValue.call(field, value);
  field.dispatchEvent(new Event('input', { bubbles: true }));
  field.dispatchEvent(new Event('change', { bubbles: true }));
}
await new Promise((resolve) => setTimeout(resolve, 100));
if (button.disabled || !emailField.checkValidity() || !nameField.checkValidity()) return 'waiting';
if (!submit) return 'ready';
button.click();
return 'submitted';
)js";

QString preparationScript() {
    return QString::fromUtf8(kPreparationScript)
        .arg(QString::fromStdString(nlohmann::ordered_json(AWSEndpoints::signupOrigin()).dump()));
}

}  // namespace

void EmbeddedAWSBrowserSession::prepareSignup(AWSSignupDetails details) {
    preparation_.cancel();
    setPreparingSignup(true);
    preparation_ = startTask([self = QPointer(this), &scheduler = scheduler_, details](CancellationToken token) {
        return runSignupPreparation(self, scheduler, details, std::move(token));
    });
}

QCoro::Task<> EmbeddedAWSBrowserSession::runSignupPreparation(QPointer<EmbeddedAWSBrowserSession> self,
                                                              SleepScheduler& scheduler, AWSSignupDetails details,
                                                              CancellationToken token) {
    if (self.isNull()) co_return;
    const QString script = preparationScript();
    bool submitted = false;
    bool submit = false;
    try {
        for (int attempt = 1; attempt <= kSignupAttempts; ++attempt) {
            token.throwIfCancelled();
            const nlohmann::ordered_json arguments{{"email", details.email},
                                                   {"accountName", details.accountName},
                                                   {"submitted", submitted},
                                                   {"submit", submit}};
            EmbeddedAWSBrowserSession* session = self.data();
            if (session == nullptr) co_return;
            const auto outcome = co_await evaluateAsyncFunctionInPage(QPointer<QWebEnginePage>(session->page()), script,
                                                                      arguments, scheduler, token);
            session = self.data();
            if (session == nullptr) co_return;
            if (outcome == QLatin1String("verification")) {
                session->setEmailVerificationReady(true);
                session->setPreparingSignup(false);
                co_return;
            }
            if (outcome == QLatin1String("manual")) {
                session->setPreparingSignup(false);
                co_return;
            }
            const bool ready = outcome == QLatin1String("ready");
            co_await sleepFor(scheduler, kSignupPause, token);
            session = self.data();
            if (session == nullptr) co_return;
            if (attempt == kSignupAttempts) {
                session->setError(QString::fromUtf8(kSignupGaveUp));
                session->setPreparingSignup(false);
                co_return;
            }
            submitted = submitted || submit;
            submit = ready;
        }
    } catch (const CancellationError&) {
        // Closing the window, stopping the session or a newer preparation: no message.
        if (auto* session = self.data()) session->setPreparingSignup(false);
    }
}

}  // namespace kelvo
