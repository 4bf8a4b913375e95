// The application's check of the tunnel service, the one it makes before its first connect, run
// with the application's own Info record (its version, build, socket and provider identifier)
// against whatever service listens on that socket. Prints "accepted" and exits 0, or prints what
// the application would tell the user and exits 1.
#include <QCoreApplication>
#include <iostream>

#include "KelvoMac/connection/MacSystemExtension.h"
#include "Platform/core/Bundle.h"

namespace {

QCoro::Task<bool> checkInstalledService() {
    const auto identifier = kelvo::Bundle::main().string("KelvoTunnelIdentifier").value_or("");
    try {
        co_await kelvo::MacSystemExtension::shared().activate(identifier);
        std::cout << "accepted" << std::endl;
        co_return true;
    } catch (const std::exception& error) {
        std::cout << error.what() << std::endl;
        co_return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    return QCoro::waitFor(checkInstalledService()) ? 0 : 1;
}
