// The user's cancellation of a switch that is still being prepared: the local switch ends at
// once; the backend's answer only decides which of two notices stays.
#include <QPointer>

#include "KelvoMac/connection/AppModel.h"

namespace kelvo {

QCoro::Task<> AppModel::cancelLocationSwitch() {
    if (switchStage_ != SwitchStage::preparing) co_return;
    auto id = switchID_;
    resetSwitchState();
    setMessage(std::string("Switch cancelled."));
    auto client = client_;
    if (!id || !client) co_return;
    QPointer<AppModel> self(this);
    try {
        auto session = co_await client->cancelSwitch(*id);
        if (self) applySessionSnapshot(std::move(session), false);
    } catch (...) {
        if (self) setMessage(std::string("Cancellation pending."));
    }
}

}  // namespace kelvo
