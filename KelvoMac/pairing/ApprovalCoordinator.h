// Decides when the approval prompt for a new device is shown and turns the answer into an
// approval. One watch task at a time polls the model ten times a second while a proposal is due
// and the window cannot take the prompt; it stops when nothing is due, when the prompt is shown
// or when its anchor goes away. A proposal counts as shown (notified) when its prompt appears.
#pragma once

#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "KelvoMac/api/PhoneProposal.h"
#include "Platform/app/CancellationToken.h"
#include "Platform/app/TaskHandle.h"

namespace kelvo {

class AppModel;

class ApprovalCoordinator : public std::enable_shared_from_this<ApprovalCoordinator> {
public:
    // Shows the prompt for a proposal; false when the window cannot take it now. The completion
    // later receives whether the user chose to add the device.
    using Present = std::function<bool(const PhoneProposal&, std::function<void(bool)>)>;

    explicit ApprovalCoordinator(AppModel& model) : model_(&model) {}
    ~ApprovalCoordinator() { task_.cancel(); }

    // Starts the watch task unless one runs or a prompt is up.
    void start(Present present);
    // Cancels a waiting watch task (the anchor left the window).
    void stop();

    bool isWatching() const { return task_.isValid(); }
    bool isPresenting() const { return presenting_; }

private:
    static QCoro::Task<> watch(std::weak_ptr<ApprovalCoordinator> weak, Present present, std::uint64_t generation,
                               CancellationToken token);
    void answer(bool approved, const std::optional<std::string>& windowId, const PhoneProposal& proposal,
                const Present& present);

    QPointer<AppModel> model_;
    TaskHandle<void> task_;
    std::uint64_t generation_ = 0;  // of the latest watch task, which alone clears task_
    bool presenting_ = false;
};

}  // namespace kelvo
