// The browser tests' entry: one QApplication and one web engine for the whole binary.
#include <gtest/gtest.h>

#include <QApplication>

#include "tests/KelvoMac/aws/browser/BrowserFixture.h"

int main(int argc, char** argv) {
    // The web engine's widgets share their GL contexts with the application's.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    kelvo::browsertest::BrowserFixture::prepareEngine();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
