// The desktop application's executable.
#include <unistd.h>
#include <QCoreApplication>

#include "KelvoMac/aws/browser/EmbeddedAWSBrowserPresentation.h"
#include "KelvoMac/shell/BrindleVPNMacApp.h"

int main(int argc, char** argv) {
    // The AWS sign-in browser's web engine shares its GL contexts with the application's widgets.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The engine's sandbox cannot start for root; the application is not meant to run as root,
    // but when someone does, the sign-in browser still works rather than failing to open.
    if (geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    kelvo::EmbeddedAWSBrowserPresentation::install();
    return kelvo::BrindleVPNMacApp::main(argc, argv);
}
