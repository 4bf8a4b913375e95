/*
 * Builds the fake world each installer test runs in, drives the installer through it and tears it
 * all down again. SetUp makes every fake on the one shared PKI and routes it through the
 * process-wide proxy. It wires the setup service's plan callback so that each handed-out package
 * points its stack's SetupURL output at the worker, and it makes the installer only after that.
 * TearDown releases the installer and the browser watch before the fakes, draining queued events
 * in between. run and runUntil start the installer's run as a detached task and give drive a
 * completion flag to wait on.
 */
#include "tests/KelvoMac/installer/InstallerFixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include "KelvoMac/api/KeychainStore.h"
#include "KelvoMac/aws/EmbeddedAWSBrowserPresenter.h"
#include "Platform/app/NetworkAccess.h"
#include "Platform/core/Bundle.h"
#include "Platform/core/Errors.h"
#include "Platform/core/URL.h"
#include "tests/fakes/TestNetwork.h"

namespace kelvo::installertest {

fakes::TestPki& InstallerFixture::pki() {
    // Made once per process and never freed, so every test shares one set of certificates for
    // these host names; each fake's server configuration comes from it.
    static fakes::TestPki* instance = fakes::makeKeptPki(
        {QStringLiteral("us-east-1.signin.aws.amazon.com"), QStringLiteral("aws-mcp.us-east-1.api.aws"),
         QStringLiteral("setup.brindlevpn.org"), QStringLiteral("*.lambda-url.us-west-2.on.aws"),
         QStringLiteral("*.execute-api.us-west-2.amazonaws.com")});
    return *instance;
}

fakes::ConnectProxy& InstallerFixture::proxy() {
    // Also kept for the whole process; it is built from pki(), so the certificates exist before
    // the first proxy does.
    static fakes::ConnectProxy* instance = fakes::makeKeptProxy(pki());
    return *instance;
}

void InstallerFixture::SetUp() {
    auto& routes = proxy();
    // Connections and tunnels left from a previous test are dropped before this test's fakes start
    // listening.
    NetworkAccess::shared().clearConnectionCache();
    routes.closeTunnels();
    // The presenter is shared across tests; its session is cleared here before the watch below is
    // connected.
    EmbeddedAWSBrowserPresenter::shared().setSession(nullptr);
    // Every fake takes the installer's virtual clock, so their time moves only when drive advances
    // the scheduler.
    const auto& clock = scheduler.clock();

    account = std::make_unique<fakes::FakeAWSAccount>();
    cloudFormation = std::make_unique<fakes::FakeCloudFormation>(*account, clock);
    signIn = std::make_unique<fakes::FakeAWSSignIn>(pki().serverConfiguration(), clock);
    ASSERT_TRUE(signIn->listen());
    signIn->routeThrough(routes);
    mcp = std::make_unique<fakes::FakeMCPServer>(pki().serverConfiguration(), clock, *account);
    ASSERT_TRUE(mcp->listen());
    mcp->routeThrough(routes);
    // The MCP server accepts a bearer only when the sign-in fake issued it, which ties the two
    // fakes together.
    mcp->setTokenCheck([this](const std::string& bearer) { return signIn->issued(bearer); });
    setup = std::make_unique<fakes::FakeSetupService>(pki().serverConfiguration(), clock);
    ASSERT_TRUE(setup->listen());
    setup->routeThrough(routes);
    setup->setAudience("https://aws-mcp.us-east-1.api.aws/mcp");
    backend = std::make_unique<fakes::FakeBackend>(pki().serverConfiguration(), clock);
    ASSERT_TRUE(backend->listen());
    backend->routeThrough(routes);
    worker = std::make_unique<fakes::FakeInstallerWorker>(pki().serverConfiguration(), clock, backend->installation());
    ASSERT_TRUE(worker->listen());
    worker->routeThrough(routes);
    // The installer stack's worker is the one that belongs to the package handed out.
    cloudFormation->setProgress({.readsInProgress = 1, .reason = {}});
    // Each plan is kept in planOptions and armed on the worker. It is also published as the
    // SetupURL output of the stack named by the record prefix plus the plan's id, so that stack
    // leads to this worker.
    setup->onPlan = [this](const Json& options) {
        planOptions = options;
        worker->expect(options);
        cloudFormation->setOutputs(std::string(NativeInstallRecord::stackNamePrefix) + options["id"].get<std::string>(),
                                   {{"SetupURL", worker->baseURL().toStdString()}});
    };
    // Request time-outs run on the separate timeouts scheduler, which drive never advances, so the
    // installer's clock can jump ahead without any request timing out.
    transport = std::make_unique<InstallTransport>(timeouts);
    Bundle::setMain(
        Bundle("org.brindlevpn.BrindleVPN", "1.0.0", "1", {{"KelvoSetupOrigin", setup->origin().toStdString()}}));

    // The sign-in window shows each new browser session and starts it.
    watchContext_ = std::make_unique<QObject>();
    // The handler belongs to watchContext_, so resetting that in TearDown disconnects it before
    // the fakes go.
    QObject::connect(&EmbeddedAWSBrowserPresenter::shared(), &EmbeddedAWSBrowserPresenter::sessionChanged,
                     watchContext_.get(), [this] {
                         auto shown = EmbeddedAWSBrowserPresenter::shared().session();
                         auto scripted = *lastBrowser;
                         // A session is started only when the shown one is the session held in
                         // lastBrowser; clearing the session (null) starts nothing.
                         if (shown && shown == scripted) scripted->start(scripted->arguments().startsWithSignup);
                     });
    // Made last, once the transport and bundle exist, because makeInstaller hands the installer
    // the transport pointer.
    installer = makeInstaller();
}

void InstallerFixture::TearDown() {
    // The installer and the watch go first, then queued events run while every fake still exists.
    installer.reset();
    watchContext_.reset();
    EmbeddedAWSBrowserPresenter::shared().setSession(nullptr);
    VirtualSleepScheduler::drainEvents();
    worker.reset();
    backend.reset();
    setup.reset();
    mcp.reset();
    signIn.reset();
    transport.reset();
    // A second drain runs whatever the fakes' destruction left queued.
    VirtualSleepScheduler::drainEvents();
}

std::unique_ptr<NativeInstaller> InstallerFixture::makeInstaller() {
    NativeInstallerEnvironment environment;
    environment.scheduler = &scheduler;
    environment.keychain = keychainBackend;
    environment.defaults = defaults;
    environment.transport = transport.get();
    environment.deviceName = "Test Laptop";
    environment.browserFactory =
        browserFactory ? browserFactory : awstest::ScriptedBrowserSession::factory(lastBrowser);
    return std::make_unique<NativeInstaller>(environment);
}

std::string InstallerFixture::linkFor(const std::string& code) const {
    // The origin is percent-encoded, while the code is appended as given after &code=.
    return "brindlevpn://install?v=1&origin=" + percentEncode(setup->origin().toStdString()) + "&code=" + code;
}

std::string InstallerFixture::openNewLink() {
    const auto code = setup->addCode();
    // EXPECT rather than ASSERT, so a refused link fails the test but the code is still returned.
    EXPECT_EQ(openLink(linkFor(code)), "");
    return code;
}

std::string InstallerFixture::openLink(const std::string& link) {
    try {
        // await blocks until the task ends. A KelvoError becomes its message, any other exception
        // becomes a tagged text, and success becomes an empty string.
        apitest::await(installer->openSetupLink(link));
    } catch (const KelvoError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return std::string("<other error: ") + e.what() + ">";
    }
    return "";
}

bool InstallerFixture::drive(const std::function<bool()>& done, int limitSeconds) {
    // The deadline is in real time; the default of 600 s bounds a whole installation.
    QDeadlineTimer deadline(limitSeconds * 1000);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // The installer waits only in its own sleeps (3, 5 or 8 s); every longer timer is a
        // time-out of something still in flight and is left alone.
        const auto next = scheduler.nextDeadline();
        const auto now = scheduler.clock().continuous();
        if (next && *next - now <= std::chrono::seconds(8)) {
            // Example: a deadline 4.6 s ahead rounds to 5 and adds one to sleeps[5] before the
            // clock jumps to it; a deadline 30 s ahead is left alone and the loop keeps waiting on
            // real work.
            ++sleeps[static_cast<int>(std::chrono::round<std::chrono::seconds>(*next - now).count())];
            scheduler.advanceToNextTimer();
        }
    }
    return true;
}

namespace {
// The run in a task of its own; the flag is shared because the task may outlive the caller.
QCoro::Task<> runTask(NativeInstaller* installer, std::optional<bool> choice, std::shared_ptr<bool> finished) {
    co_await installer->run(choice);
    *finished = true;
}
}  // namespace

void InstallerFixture::run(std::optional<bool> accountChoice) {
    auto finished = std::make_shared<bool>(false);
    // The task is started but not awaited; the shared flag stays valid even if drive gives up
    // first.
    runTask(installer.get(), accountChoice, finished);
    ASSERT_TRUE(drive([&] { return *finished; })) << "the run did not end; title: " << installer->title();
}

void InstallerFixture::runUntil(std::optional<bool> accountChoice, const std::function<bool()>& reached) {
    auto finished = std::make_shared<bool>(false);
    runTask(installer.get(), accountChoice, finished);
    // Stops at whichever comes first, the run's end or the caller's condition; in the second case
    // the task is still pending afterwards.
    ASSERT_TRUE(drive([&] { return *finished || reached(); }));
}

std::optional<NativeInstallRecord> InstallerFixture::stored(const char* accountName) const {
    const auto item = KeychainStore::read(accountName, false, keychainBackend);
    // A missing item and an item holding the text null both read as no record.
    if (!item || toString(*item) == "null") return std::nullopt;
    return NativeInstallRecord::decode(toString(*item));
}

void InstallerFixture::store(const NativeInstallRecord& record, const char* accountName) {
    KeychainStore::save(toBytes(record.encode()), accountName, false, keychainBackend);
}

std::string InstallerFixture::stackName() const {
    // The installer's in-memory record comes first and the keychain is the fallback. Without a
    // stored stack name the name is KelvoMCPInstall- plus the record id; with no record at all it
    // is empty.
    const auto record = installer->record() ? installer->record() : stored();
    return record ? record->installerStackName.value_or("KelvoMCPInstall-" + record->id) : "";
}

}  // namespace kelvo::installertest
