// The installer run: one call carries the installation forward from what the record holds, and
// one handler turns every failure into the sentence the setup screen shows.
#include <nlohmann/json.hpp>

#include "KelvoMac/aws/InstallTransport.h"
#include "KelvoMac/aws/InstallationLogger.h"
#include "KelvoMac/aws/InstallerUnavailable.h"
#include "KelvoMac/aws/NativeAWS.h"
#include "KelvoMac/installer/NativeInstaller.h"
#include "KelvoMac/installer/NoHeaders.h"
#include "KelvoMac/installer/ReplyMember.h"
#include "KelvoMac/pairing/Enrollment.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {

// The margin is in seconds. A grant counts as expiring when expires <= now + 30, so at now 1000 a
// grant expiring at 1030 is already treated as expired.
constexpr double kGrantMargin = 30;

// Phases in which the worker owns the installation, so this device must only follow it.
bool isHandOffPhase(const std::string& phase) {
    for (const char* p : {"RECEIVING", "CUTTING_OFF", "DEPLOYING", "REVOKING", "COMPLETE", "FAILED"})
        if (phase == p) return true;
    return false;
}

}  // namespace

QCoro::Task<> NativeInstaller::resumeIfStarted(CancellationToken token) {
    // Resumes automatically only once a stack was started or the installation was handed off. No
    // account choice is passed.
    if (!record_ || !(record_->stackStarted || record_->handedOff)) co_return;
    co_await run(std::nullopt, std::move(token));
}

QCoro::Task<> NativeInstaller::run(std::optional<bool> accountChoice, CancellationToken token) {
    // Returns silently when a run is already going, when there is no record, or after the
    // installer was marked as needing a fresh setup.
    if (busy_ || !record_ || record_->needsRestart == true) co_return;
    installationLogger().notice("Setup run started");
    setBusy(true);
    setError(std::nullopt);
    setAttemptStartedAt(clock().now());
    workerEnded_ = false;

    const auto alive = alive_;
    // The run's token: cancelled with the caller's and when the installer goes away.
    const auto runToken = operationToken();
    // joined keeps the link between the two tokens alive for the whole run, so cancelling the
    // caller's token also cancels runToken.
    const auto joined = token.onCancel([runToken] { runToken.cancel(); });

    enum class Outcome { done, unavailable, cancelled, failed };
    Outcome outcome = Outcome::done;
    std::string message;
    try {
        // Every failure of the steps becomes one outcome. The first matching handler wins, which
        // is why the specific types come before std::exception.
        co_await runSteps(accountChoice, runToken);
    } catch (const InstallerUnavailable&) {
        outcome = Outcome::unavailable;
    } catch (const CancellationError&) {
        outcome = Outcome::cancelled;
    } catch (const KelvoError& e) {
        outcome = Outcome::failed;
        message = e.message();
    } catch (const std::exception&) {
        outcome = Outcome::failed;
        message = "Couldn’t continue. Check your connection and retry.";
    }
    // If the installer went away during the run, no state is touched.
    if (!*alive) co_return;

    switch (outcome) {
        case Outcome::done: break;
        case Outcome::unavailable:
            installationLogger().error("Saved installer status endpoint unavailable");
            // After the hand-off the record is kept and only workerEnded_ is set. Before it,
            // needsRestart makes every later run() return at once.
            if (record_ && record_->handedOff) {
                workerEnded_ = true;
                setError("The installer is unavailable. Check your VPN stack in AWS before restarting setup.");
            } else {
                modifyRecord([](NativeInstallRecord& r) { r.needsRestart = true; });
                try {
                    // A failure to save is ignored; the screen still shows the restart message.
                    persistRecord();
                } catch (const std::exception&) {
                }
                setTitle("Start a fresh setup");
                setProgress(std::nullopt);
                setError(
                    "The previous installer is no longer available. Choose Use a different setup link, then open a "
                    "new setup code.");
            }
            break;
        case Outcome::cancelled: setError("Setup paused. Choose Resume setup."); break;
        case Outcome::failed:
            installationLogger().error("Setup stopped at stage: " + title_);
            setError(message);
            break;
    }
    // Busy is cleared on every path that reaches the switch.
    setBusy(false);
}

QCoro::Task<> NativeInstaller::runSteps(std::optional<bool> accountChoice, CancellationToken token) {
    if (accountChoice) {
        // The account choice is saved before any network step, so it survives a failed run.
        modifyRecord([&](NativeInstallRecord& r) { r.signupSelected = *accountChoice; });
        persistRecord();
    }
    // This is decided before the expiry reset below. A grant dropped for expiring therefore signs
    // in again without creating an account.
    const bool createAccount = record_ && !record_->grant && record_->signupSelected == true;
    const auto environment = enrollmentEnvironment();

    // A handed-off installation whose pairing was accepted meanwhile is finished at once.
    if (record_ && record_->handedOff) {
        const auto key = record_->privateKey;
        auto pending = co_await Enrollment::loadPendingEnrollmentAsync(environment, token);
        // Only a pending enrollment of this record's own key can finish the installation.
        if (pending && pending->privateKey == key) {
            if (co_await Enrollment::isEnrollmentAccepted(*pending, environment, token)) {
                co_await Enrollment::finishEnrollment(*pending, environment, token);
                finish();
                co_return;
            }
        }
    }

    // A worker saved before the hand-off was confirmed may have taken the installation over.
    if (record_ && !record_->handedOff && record_->workerURL) {
        const auto url = record_->workerURL->appendingPathComponent("status");
        const auto reply =
            co_await transport_->sendSetupRequest(url, std::nullopt, record_->status, noHeaders, false, token);
        if (isHandOffPhase(replyText(reply.object, "phase"))) {
            modifyRecord([](NativeInstallRecord& r) {
                r.handedOff = true;
                r.grant.reset();
                r.plan.reset();
            });
            persistRecord();
        }
    }

    if (record_ && record_->handedOff) {
        co_await waitForInstallation(token);
        co_return;
    }

    // A grant about to expire is useless before the stack exists: sign in again.
    if (record_ && !record_->stackStarted && record_->grant &&
        record_->grant->expires <= clock().now() + kGrantMargin) {
        modifyRecord([](NativeInstallRecord& r) {
            r.grant.reset();
            r.identity.reset();
            r.principal.reset();
            r.plan.reset();
        });
        persistRecord();
    }

    if (record_ && !record_->grant) {
        setTitle("Sign in with AWS");
        setProgress(std::nullopt);
        std::optional<AWSSignupDetails> details;
        if (createAccount) details = record_->awsSignup;
        NativeAWS::SignInEnvironment signInEnvironment;
        signInEnvironment.transport = transport_;
        signInEnvironment.scheduler = scheduler_;
        signInEnvironment.browserFactory = environment_.browserFactory;
        // The grant is saved as soon as sign-in returns, so a later failure does not ask for
        // sign-in again.
        auto grant = co_await NativeAWS::signIn(createAccount, details, token, std::move(signInEnvironment));
        modifyRecord([&](NativeInstallRecord& r) { r.grant = grant; });
        persistRecord();
    }

    // Sign-in produced no grant, so there is nothing further to do in this run.
    if (!record_ || !record_->grant) co_return;
    // Checked again because a freshly returned grant, or one kept after the stack started, may
    // still be inside the margin.
    if (record_->grant->expires <= clock().now() + kGrantMargin)
        throw KelvoError("AWS sign-in expired. Restart setup from a new code.");
    auto aws = std::make_unique<NativeAWS>(*record_->grant, *transport_);
    co_await aws->connect(token);

    // With the caller already checked, the run installs and then follows the worker. The AWS
    // client is released first, since waiting uses only the worker.
    if (record_ && record_->identity) {
        setProgress(NativeInstallProgress::preparing);
        setTitle("Preparing your AWS account…");
        co_await install(*aws, token);
        aws.reset();
        co_await waitForInstallation(token);
        co_return;
    }

    // The first run after sign-in only records who signed in and stops at "Ready to install". The
    // next run installs.
    auto checked = co_await aws->checkedCaller(token);
    modifyRecord([&](NativeInstallRecord& r) {
        r.identity = std::move(checked.identity);
        r.principal = std::move(checked.principal);
    });
    persistRecord();
    setTitle("Ready to install");
    setProgress(std::nullopt);
}

}  // namespace kelvo
