// The browser tests' entry: one QApplication and one web engine for the whole binary.
#include "tests/KelvoMac/aws/browser/BrowserFixture.h"
#include "tests/KelvoMac/aws/browser/WebEngineTestSupport.h"

int main(int argc, char** argv) {
    return kelvo::browsertest::runWebEngineTests(argc, argv,
                                                 [] { kelvo::browsertest::BrowserFixture::prepareEngine(); });
}
