#include "tests/Platform/app/AppTestSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "tests/Platform/app/PrivateRuntimeFolder.h"

namespace kelvo::test {

namespace {
class QtEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        // A test program with windows makes its own QApplication before the tests run.
        if (QCoreApplication::instance()) return;
        static int argc = 1;
        static char name[] = "platform-app-tests";
        static char* argv[] = {name, nullptr};
        app_ = new QCoreApplication(argc, argv);
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }

private:
    QCoreApplication* app_ = nullptr;
};

// Made before main, so before any application object reads the variable.
PrivateRuntimeFolder runtimeFolder;

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);
}  // namespace

bool spinUntil(const std::function<bool()>& done, double seconds) {
    QTimer wake;  // paces the loop while real sockets work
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
