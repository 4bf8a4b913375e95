// The invisible companion of the main window's content that offers the approval prompt for a new
// device: whenever the model's pairing state changes it lets its ApprovalCoordinator look for a
// due proposal, and shows the prompt as a window-modal dialog on the window it lives in, on top
// of whatever dialog is already open there. It takes no space and draws nothing.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "KelvoMac/api/PhoneProposal.h"
#include "KelvoMac/pairing/ApprovalCoordinator.h"

namespace kelvo {

class AppModel;

class PairingApprovalPresenter : public QWidget {
    Q_OBJECT

public:
    // Place it in the window's content; it keeps the model it is given.
    explicit PairingApprovalPresenter(AppModel& model, QWidget* parent = nullptr);
    ~PairingApprovalPresenter() override;

    // Shows the prompt for the proposal on the innermost dialog of this widget's window; false
    // when there is no window or it is not visible. The completion receives true for
    // "Add device".
    bool presentApprovalAlert(const PhoneProposal& proposal, std::function<void(bool)> completion);

    const ApprovalCoordinator& coordinator() const { return *coordinator_; }

private:
    void refresh();

    QPointer<AppModel> model_;
    std::shared_ptr<ApprovalCoordinator> coordinator_;
};

}  // namespace kelvo
