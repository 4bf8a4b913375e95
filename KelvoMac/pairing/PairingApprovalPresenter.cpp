#include "KelvoMac/pairing/PairingApprovalPresenter.h"

#include <QDialog>
#include <QMessageBox>
#include <QPushButton>

#include "KelvoMac/connection/AppModel.h"

namespace kelvo {
namespace {

// The dialog open on top of `window`, followed down to the innermost one; the window itself
// when none is open.
QWidget* innermostDialog(QWidget* window) {
    for (QWidget* target = window;;) {
        QWidget* next = nullptr;
        for (auto* dialog : target->findChildren<QDialog*>(Qt::FindDirectChildrenOnly))
            if (dialog->isVisible()) next = dialog;
        if (!next) return target;
        target = next;
    }
}

}  // namespace

PairingApprovalPresenter::PairingApprovalPresenter(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(&model), coordinator_(std::make_shared<ApprovalCoordinator>(model)) {
    setFixedSize(0, 0);
    for (auto signal :
         {&AppModel::pairingWindowChanged, &AppModel::devicesChanged, &AppModel::notifiedPairingProposalsChanged,
          &AppModel::requestedPairingApprovalChanged, &AppModel::configurationChanged})
        connect(&model, signal, this, &PairingApprovalPresenter::refresh);
    refresh();
}

PairingApprovalPresenter::~PairingApprovalPresenter() {
    coordinator_->stop();
}

void PairingApprovalPresenter::refresh() {
    QPointer<PairingApprovalPresenter> anchor(this);
    coordinator_->start([anchor](const PhoneProposal& proposal, std::function<void(bool)> completion) {
        return anchor && anchor->presentApprovalAlert(proposal, std::move(completion));
    });
}

bool PairingApprovalPresenter::presentApprovalAlert(const PhoneProposal& proposal,
                                                    std::function<void(bool)> completion) {
    if (!parentWidget()) return false;
    QWidget* window = this->window();
    if (!window->isVisible() || window->isMinimized()) return false;
    QWidget* target = innermostDialog(window);

    auto* alert = new QMessageBox(target);
    alert->setObjectName(QStringLiteral("pairingApprovalAlert"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->setIcon(QMessageBox::Question);
    alert->setWindowTitle(QStringLiteral("Brindle VPN"));
    alert->setText(QString::fromStdString("Add " + proposal.displayName() + "?"));
    alert->setInformativeText(
        QString::fromStdString("Check that " + proposal.verificationCode + " matches the code on that device."));
    auto* add = alert->addButton(QStringLiteral("Add device"), QMessageBox::AcceptRole);
    add->setObjectName(QStringLiteral("addDeviceButton"));
    auto* later = alert->addButton(QStringLiteral("Not now"), QMessageBox::RejectRole);
    later->setObjectName(QStringLiteral("notNowButton"));
    alert->setDefaultButton(add);
    alert->setEscapeButton(later);
    connect(alert, &QMessageBox::finished, alert,
            [alert, add, completion = std::move(completion)] { completion(alert->clickedButton() == add); });
    alert->open();
    return true;
}

}  // namespace kelvo
