// The switch state's small operations. Only one location switch runs at a time; a newer action
// supersedes an older one by replacing or clearing `switchOperation`, and every switch flow
// checks after each of its waits that the identifier is still its own.
#include "KelvoMac/connection/AppModel.h"
#include "Platform/core/Errors.h"

namespace kelvo {

void AppModel::isSwitchCurrent(const std::optional<std::string>& operation, const CancellationToken& token) const {
    if (token.isCancelled()) throw CancellationError();
    if (switchOperation_ != operation) throw CancellationError();
    if (disconnecting_) throw CancellationError();
    if (session_.desired != "on") throw CancellationError();
    if (session_.joined == false) throw CancellationError();
}

bool AppModel::isCurrentSwitchOperation(const std::optional<std::string>& operation) const {
    return switchOperation_ == operation;
}

void AppModel::clearSwitchOperation(const std::optional<std::string>& operation) {
    if (switchOperation_ != operation) return;
    setSwitchOperation(std::nullopt);
    setSwitchTask(TaskHandle<void>());
    setSwitchStage(std::nullopt);
    setSwitchConnectedRegion(std::nullopt);
}

void AppModel::endSwitchOperation(const std::shared_ptr<ControlClient>& client,
                                  const std::optional<std::string>& operation) {
    if (client) client->stopLiveUpdates();
    clearSwitchOperation(operation);
}

void AppModel::resetSwitchState() {
    // The identifier goes first, so that whatever the cancellation wakes already finds itself
    // superseded.
    setSwitchOperation(std::nullopt);
    auto task = switchTask_;
    setSwitchTask(TaskHandle<void>());
    task.cancel();
    setSwitchStage(std::nullopt);
    setSwitchID(std::nullopt);
    setSwitchConnectedRegion(std::nullopt);
}

}  // namespace kelvo
