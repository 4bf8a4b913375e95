#include "tests/KelvoMac/shell/ShellTestSupport.h"

#include "KelvoMac/shell/MacAppearance.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPalette>
#include <QPixmap>
#include <QStyle>
#include <QTimer>
#include <QWidget>

namespace kelvo::test {

namespace {
class QtEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "shell-tests";
        static char* argv[] = {name, nullptr};
        // Widgets that need no real X server run offscreen unless the test is given a display.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        app_ = new QApplication(argc, argv);
        QApplication::setStyle(QStringLiteral("Fusion"));
        QApplication::setQuitOnLastWindowClosed(false);
        light_ = QApplication::palette();
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }
    static QPalette light_;

private:
    QApplication* app_ = nullptr;
};
QPalette QtEnvironment::light_;

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);
}  // namespace

bool spinUntil(const std::function<bool()>& done, double seconds) {
    QTimer wake;
    wake.start(5);
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done()) {
        if (elapsed.elapsed() > static_cast<qint64>(seconds * 1000)) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void drainEvents() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

QString saveScreenshot(QWidget* widget, const QString& name) {
    const QString root = qEnvironmentVariable("KELVO_BINARY_DIR", QDir::currentPath());
    QDir dir(root + QStringLiteral("/test-artifacts/shell"));
    dir.mkpath(QStringLiteral("."));
    const QString path = dir.filePath(name + QStringLiteral(".png"));
    widget->grab().save(path);
    return path;
}

void useDarkPalette(bool dark) {
    if (!dark) {
        QApplication::setPalette(QtEnvironment::light_);
        return;
    }
    QApplication::setPalette(MacAppearance::darkPalette());
}

}  // namespace kelvo::test
