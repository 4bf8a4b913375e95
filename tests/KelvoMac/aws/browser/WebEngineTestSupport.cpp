/*
 * Process-wide scaffolding for the web-engine test binaries. trustInWebEngine builds a private
 * HOME whose NSS database trusts a given CA. runWebEngineTests creates the QApplication, runs the
 * caller's setup and then Google Test, so a HOME set during that setup is in place before any page
 * loads. artifactDir picks where screenshots go, and SignInWindows keeps a presentation on the
 * shared presenter that counts and photographs each dialog it shows.
 */
#include "tests/KelvoMac/aws/browser/WebEngineTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <stdexcept>

#include "KelvoMac/aws/EmbeddedAWSBrowserPresenter.h"
#include "KelvoMac/aws/browser/EmbeddedAWSBrowserPresentation.h"

namespace kelvo::browsertest {

namespace {

// Runs a command-line tool with stdout and stderr merged, waiting up to 30 s. It throws, carrying
// the tool's output, if the tool times out, crashes or exits non-zero, so a failed setup stops the
// binary instead of leaving an engine that rejects the test certificates.
void runTool(const QString& program, const QStringList& arguments) {
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    if (!tool.waitForFinished(30000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        throw std::runtime_error((program + " failed: " + QString::fromLocal8Bit(tool.readAll())).toStdString());
}

}  // namespace

void trustInWebEngine(const QString& caPath) {
    // The engine's home stays while the process runs and is removed when it exits.
    static QTemporaryDir home;
    // The engine reads the NSS database under the HOME it starts with, so the database is placed
    // at that HOME's usual per-user location.
    const QString db = home.path() + "/.pki/nssdb";
    QDir().mkpath(db);
    // Creates a fresh database with no password, so the engine can open it without a prompt.
    runTool("certutil", {"-d", "sql:" + db, "-N", "--empty-password"});
    // "C,,": a CA trusted to issue server certificates.
    runTool("certutil", {"-d", "sql:" + db, "-A", "-n", "kelvo-test-ca", "-t", "C,,", "-i", caPath});
    // HOME changes only after both tools succeeded; on failure the process keeps its own HOME.
    qputenv("HOME", home.path().toUtf8());
}

int runWebEngineTests(int argc, char** argv, const std::function<void()>& beforeEngine) {
    // The web engine's widgets share their GL contexts with the application's.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // Tests close and reopen sign-in dialogs; without this, closing the last one would quit the
    // event loop the tests spin.
    QApplication::setQuitOnLastWindowClosed(false);
    beforeEngine();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

QString artifactDir() {
    // KELVO_TEST_ARTIFACTS wins; if it is empty or unset, an artifacts folder in the working
    // directory is used. The folder is created on each call.
    QString dir = qEnvironmentVariable("KELVO_TEST_ARTIFACTS");
    if (dir.isEmpty()) dir = QDir::current().absoluteFilePath(QStringLiteral("artifacts"));
    QDir().mkpath(dir);
    return dir;
}

SignInWindows::SignInWindows(QString screenshot)
    : screenshot_(std::move(screenshot)),
      presentation_(std::make_unique<EmbeddedAWSBrowserPresentation>(EmbeddedAWSBrowserPresenter::shared())) {
    // watch_ owns the connection, so it ends with this object. After every session change that
    // leaves a dialog shown, the count goes up and that dialog is grabbed over the same file name.
    QObject::connect(&EmbeddedAWSBrowserPresenter::shared(), &EmbeddedAWSBrowserPresenter::sessionChanged, &watch_,
                     [this] {
                         if (auto* window = presentation_->dialog()) {
                             ++shown_;
                             window->grab().save(artifactDir() + "/" + screenshot_);
                         }
                     });
}

SignInWindows::~SignInWindows() {
    // Clearing the session closes any shown dialog while presentation_ still exists, because
    // members are destroyed only after this body.
    EmbeddedAWSBrowserPresenter::shared().setSession(nullptr);
}

QDialog* SignInWindows::dialog() const {
    return presentation_->dialog();
}

}  // namespace kelvo::browsertest
