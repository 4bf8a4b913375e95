// The desktop application's executable.
#include <QCoreApplication>

#include "KelvoMac/aws/browser/EmbeddedAWSBrowserPresentation.h"
#include "KelvoMac/shell/BrindleVPNMacApp.h"

int main(int argc, char** argv) {
    // The AWS sign-in browser's web engine shares its GL contexts with the application's widgets.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    kelvo::EmbeddedAWSBrowserPresentation::install();
    return kelvo::BrindleVPNMacApp::main(argc, argv);
}
