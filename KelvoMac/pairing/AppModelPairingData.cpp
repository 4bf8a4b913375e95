// The fetch of an installation's current invitation for the pairing resolver.
#include "KelvoMac/aws/InstallTransport.h"
#include "KelvoMac/connection/AppModel.h"
#include "Platform/core/Json.h"

namespace kelvo {

QCoro::Task<Bytes> AppModel::fetchPairingData(URL url) {
    const auto reply = co_await installTransport().sendSetupRequest(std::move(url));
    co_return toBytes(json::write(reply.object));
}

}  // namespace kelvo
