/*
 * Gives each test binary one QApplication, created by a global googletest environment before the
 * first test and deleted after the last. The helpers then find the artefact folder and run the
 * event loop until a condition holds or a real-time deadline passes.
 */
#include "tests/KelvoMac/shell/ShellTestApp.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "tests/Platform/app/PrivateRuntimeFolder.h"

namespace kelvo::test {

namespace {
class WidgetEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        // These are static because QApplication keeps referring to argc and argv for its whole
        // life, so locals would dangle once SetUp returns.
        static int argc = 1;
        static char name[] = "kelvo-shell-tests";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        // A closed test window must not end the event loops the tests run.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }

private:
    QApplication* app_ = nullptr;
};

// Made before main, so before any application object reads the variable.
PrivateRuntimeFolder runtimeFolder;

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new WidgetEnvironment);
}  // namespace

QString artifactDir() {
    QString dir = qEnvironmentVariable("KELVO_TEST_ARTIFACTS");
    if (dir.isEmpty()) dir = QDir::current().absoluteFilePath(QStringLiteral("artifacts"));
    QDir().mkpath(dir);
    return dir;
}

bool spinEventsUntil(const std::function<bool()>& done, double seconds) {
    QTimer wake;
    // The 5 ms timer keeps events arriving, so the wait returns often enough to test done() and
    // the deadline even when nothing else happens.
    wake.start(5);
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done()) {
        if (elapsed.elapsed() > static_cast<qint64>(seconds * 1000)) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

}  // namespace kelvo::test
