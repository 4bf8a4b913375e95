#include "KelvoMac/pairing/ApprovalCoordinator.h"

#include <chrono>

#include "KelvoMac/connection/AppModel.h"
#include "Platform/core/Errors.h"

namespace kelvo {
namespace {

constexpr std::chrono::milliseconds pollInterval{100};

QCoro::Task<> approve(QPointer<AppModel> model, PhoneProposal proposal) {
    if (model) co_await model->approvePhoneProposal(std::move(proposal));
}

}  // namespace

void ApprovalCoordinator::start(Present present) {
    if (task_.isValid() || presenting_) return;
    std::weak_ptr<ApprovalCoordinator> weak = weak_from_this();
    const auto generation = ++generation_;
    auto handle = startTask([&](CancellationToken token) { return watch(weak, present, generation, token); });
    // A watch that ended at once (nothing due, or the prompt shown) left no task behind.
    if (!handle.isFinished()) task_ = std::move(handle);
}

void ApprovalCoordinator::stop() {
    task_.cancel();
    task_ = TaskHandle<void>();
}

QCoro::Task<> ApprovalCoordinator::watch(std::weak_ptr<ApprovalCoordinator> weak, Present present,
                                         std::uint64_t generation, CancellationToken token) {
    auto self = weak.lock();
    if (!self) co_return;
    while (true) {
        if (token.isCancelled() || !self->model_) break;
        auto& model = *self->model_;
        const auto proposal = model.nextPairingApproval();
        if (!proposal) break;
        const auto windowId = model.pairingWindow() ? model.pairingWindow()->windowId : std::nullopt;
        std::weak_ptr<ApprovalCoordinator> answering = self;
        const bool shown = present(*proposal, [answering, windowId, proposal = *proposal, present](bool approved) {
            if (auto coordinator = answering.lock()) coordinator->answer(approved, windowId, proposal, present);
        });
        if (shown) {
            self->presenting_ = true;
            auto notified = model.notifiedPairingProposals();
            notified.insert(proposal->proposalId);
            model.setNotifiedPairingProposals(std::move(notified));
            model.setRequestedPairingApproval(std::nullopt);
            break;
        }
        try {
            co_await sleepFor(model.scheduler(), pollInterval, token);
        } catch (const CancellationError&) {
            break;
        }
    }
    if (self->generation_ == generation) self->task_ = TaskHandle<void>();
}

void ApprovalCoordinator::answer(bool approved, const std::optional<std::string>& windowId,
                                 const PhoneProposal& proposal, const Present& present) {
    presenting_ = false;
    if (AppModel* model = model_.data(); approved && model) {
        // Only the window the prompt was shown for, and only while it is open; the approval itself
        // checks again that the proposal is still pending.
        const std::optional<PairingWindowStatus> window = model->pairingWindow();
        if (window && window->windowId == windowId && window->state == "open")
            startTask([model = model_, proposal](CancellationToken) { return approve(model, proposal); });
    }
    if (!task_.isValid() && !presenting_) start(present);
}

}  // namespace kelvo
