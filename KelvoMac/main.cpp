// The desktop application's executable.
#include "KelvoMac/shell/BrindleVPNMacApp.h"

int main(int argc, char** argv) {
    return kelvo::BrindleVPNMacApp::main(argc, argv);
}
