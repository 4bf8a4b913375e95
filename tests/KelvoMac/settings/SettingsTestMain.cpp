// The settings tests' program: a QApplication made before any test, so the widgets and the
// Qt test helpers of every suite share it. Started with KELVO_DIAGNOSTICS_WRITER set it is
// instead one process of a diagnostics test (see DiagnosticsExportTests.cpp).
#include <gtest/gtest.h>

#include <QApplication>

namespace kelvo::settingstest {
int runDiagnosticsWriter();
}

int main(int argc, char** argv) {
    if (std::getenv("KELVO_DIAGNOSTICS_WRITER")) return kelvo::settingstest::runDiagnosticsWriter();
    QApplication app(argc, argv);
    // A closed sheet must not end the event loops the tests run.
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
