#include "KelvoMac/aws/AWSBrowserSession.h"

#include <stdexcept>

namespace kelvo {

namespace {

AWSBrowserSession::Factory& installedFactory() {
    static AWSBrowserSession::Factory factory;
    return factory;
}

}  // namespace

void AWSBrowserSession::setFactory(Factory factory) {
    installedFactory() = std::move(factory);
}

std::shared_ptr<AWSBrowserSession> AWSBrowserSession::make(Arguments arguments) {
    const auto& factory = installedFactory();
    if (!factory) throw std::logic_error("No AWS sign-in browser is installed.");
    return factory(std::move(arguments));
}

}  // namespace kelvo
