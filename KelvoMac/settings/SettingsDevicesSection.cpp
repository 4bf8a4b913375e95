/*
 * Builds the Devices section from the AppModel. It holds the per-device rows, an error footnote
 * with Retry, the pairing controls (show or share the code, a preparing indicator, review buttons
 * for pending phone proposals, cancel) and Add device. A ModelObserver calls refresh on each model
 * change. refresh rebuilds the rows, then the error row, then the pairing controls, all from model
 * state. Clicks either call the model or forward to the Actions callbacks, and each callback is
 * checked for emptiness before it is called.
 */
#include "KelvoMac/settings/SettingsDevicesSection.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/settings/SettingsDeviceRow.h"
#include "KelvoMac/settings/SettingsFormSection.h"
#include "KelvoMac/settings/SettingsShareButton.h"
#include "KelvoMac/shell/ModelObserver.h"
#include "KelvoMac/shell/ShellText.h"

namespace kelvo {

namespace {
// The placeholder row's key: device ids are key ids, so it never meets a real one.
const std::string kPlaceholderKey = "\x01placeholder";
}  // namespace

// The third field sets current, so the row this device feeds offers forgetting rather than
// removal.
PairedDevice SettingsDevicesSection::placeholderDevice() {
    return PairedDevice{"current", "This computer", true, std::nullopt};
}

SettingsDevicesSection::SettingsDevicesSection(AppModel& model, Actions actions, QWidget* parent)
    : QWidget(parent), model_(model), actions_(std::move(actions)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    section_ = new SettingsFormSection(QStringLiteral("Devices"), this);
    section_->setObjectName(QStringLiteral("devicesSection"));
    layout->addWidget(section_);

    rowsHolder_ = new QWidget;
    rowsLayout_ = new QVBoxLayout(rowsHolder_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(10);
    section_->addRow(rowsHolder_);

    errorRow_ = new QWidget;
    auto* errorLayout = new QVBoxLayout(errorRow_);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    error_ = SettingsFormSection::footnote(QString(), errorRow_);
    error_->setObjectName(QStringLiteral("devicesError"));
    retry_ = new QPushButton(QStringLiteral("Retry"), errorRow_);
    retry_->setObjectName(QStringLiteral("devicesRetry"));
    errorLayout->addWidget(error_);
    errorLayout->addWidget(retry_, 0, Qt::AlignLeft);
    section_->addRow(errorRow_);
    connect(retry_, &QPushButton::clicked, this, [this] { model_.loadDevices(); });

    codeRow_ = new QWidget;
    auto* codeLayout = new QHBoxLayout(codeRow_);
    codeLayout->setContentsMargins(0, 0, 0, 0);
    showCode_ = new QPushButton(QStringLiteral("Show QR code"), codeRow_);
    showCode_->setObjectName(QStringLiteral("showPairingCodeButton"));
    shareCode_ = new SettingsShareButton(QStringLiteral("Share code"), codeRow_);
    shareCode_->setObjectName(QStringLiteral("sharePairingCodeButton"));
    codeLayout->addWidget(showCode_);
    codeLayout->addWidget(shareCode_);
    codeLayout->addStretch(1);
    section_->addRow(codeRow_);
    connect(showCode_, &QPushButton::clicked, this, [this] {
        // The window as displayed now: the sheet keeps this copy.
        if (model_.pairingWindow() && actions_.showCode) actions_.showCode(*model_.pairingWindow());
    });

    preparing_ = new QWidget;
    preparing_->setObjectName(QStringLiteral("preparingCodeRow"));
    auto* preparingLayout = new QHBoxLayout(preparing_);
    preparingLayout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QProgressBar(preparing_);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(40, 6);
    bar->setAccessibleName(QStringLiteral("Preparing code…"));
    preparingLayout->addWidget(bar);
    preparingLayout->addWidget(new QLabel(QStringLiteral("Preparing code…"), preparing_));
    preparingLayout->addStretch(1);
    section_->addRow(preparing_);

    reviewsHolder_ = new QWidget;
    reviewsLayout_ = new QVBoxLayout(reviewsHolder_);
    reviewsLayout_->setContentsMargins(0, 0, 0, 0);
    section_->addRow(reviewsHolder_);

    cancel_ = new QPushButton(QStringLiteral("Cancel pairing"));
    cancel_->setObjectName(QStringLiteral("cancelPairingButton"));
    section_->addRow(cancel_);
    connect(cancel_, &QPushButton::clicked, this, [this] { model_.closePairingWindow(); });

    add_ = new QPushButton(QStringLiteral("Add device"));
    add_->setObjectName(QStringLiteral("startPairingButton"));
    section_->addRow(add_);
    connect(add_, &QPushButton::clicked, this, [this] { model_.openPairingWindow(); });
    // With autoDefault off, none of these buttons becomes the default button when it gains focus.
    for (auto* button : {retry_, showCode_, cancel_, add_}) button->setAutoDefault(false);

    observer_ = new ModelObserver([this] { refresh(); }, this);
    observer_->watch(&model_);
    refresh();
}

// Returns a copy of the display order as it was after the last refresh.
std::vector<SettingsDeviceRow*> SettingsDevicesSection::rows() const {
    return order_;
}

void SettingsDevicesSection::refresh() {
    refreshRows();
    // The error row shows only when the optional holds a value; its text is set either way.
    const auto& failure = model_.devicesError();
    errorRow_->setVisible(failure.has_value());
    error_->setText(ShellText::qt(failure));
    refreshPairing();
}

void SettingsDevicesSection::refreshRows() {
    // Rows are kept per device, so an open row stays open while the list is re-read.
    std::vector<std::pair<std::string, SettingsDeviceRow::Parameters>> wanted;
    // While one removal runs, canRemove is false for every device, and only the row whose id
    // matches removingDeviceID shows as removing.
    const auto& removing = model_.removingDeviceID();
    for (const PairedDevice& device : model_.devices()) {
        SettingsDeviceRow::Parameters p;
        p.device = device;
        p.canForget = model_.isIdle();
        p.isRemoving = removing && *removing == device.id;
        p.canRemove = !removing;
        // forget takes no device, because the row calls it only for the current device.
        p.forget = [this] {
            if (actions_.forget) actions_.forget();
        };
        p.remove = [this, device] {
            if (actions_.remove) actions_.remove(device);
        };
        wanted.emplace_back(device.id, std::move(p));
    }
    // With an empty list, a placeholder row for this computer keeps Forget reachable. Its remove
    // is a no-op, and since it is current the row never calls it.
    if (wanted.empty()) {
        SettingsDeviceRow::Parameters p;
        p.device = placeholderDevice();
        p.canForget = model_.isIdle();
        p.isRemoving = false;
        p.canRemove = true;
        p.forget = [this] {
            if (actions_.forget) actions_.forget();
        };
        p.remove = [] {};
        wanted.emplace_back(kPlaceholderKey, std::move(p));
    }

    // Rows are matched by key. A found row is taken out of rowsById_ and updated in place, and a
    // new key gets a new row. Whatever is left in rowsById_ belongs to devices no longer listed
    // and is deleted. For example, old {a,b} and new {b,c}: b is reused, c is created and a is
    // deleted. The placeholder row is deleted the same way once real devices arrive.
    std::map<std::string, SettingsDeviceRow*> kept;
    std::vector<SettingsDeviceRow*> order;
    for (auto& [key, parameters] : wanted) {
        // The first occurrence's parameters are kept and later duplicates are dropped.
        if (kept.count(key)) continue;  // a repeated id shows once
        SettingsDeviceRow* row = nullptr;
        if (auto found = rowsById_.find(key); found != rowsById_.end()) {
            row = found->second;
            rowsById_.erase(found);
            row->setParameters(std::move(parameters));
        } else {
            row = new SettingsDeviceRow(std::move(parameters), rowsHolder_);
            row->setObjectName(QStringLiteral("deviceRow"));
        }
        kept[key] = row;
        order.push_back(row);
    }
    for (auto& [key, row] : rowsById_) delete row;
    rowsById_ = std::move(kept);
    order_ = std::move(order);
    // Each row is removed and reinserted at its index, so the layout follows the model's order
    // even when reused rows moved. For a new row that is not yet in the layout, removeWidget does
    // nothing.
    for (std::size_t i = 0; i < order_.size(); ++i) {
        rowsLayout_->removeWidget(order_[i]);
        rowsLayout_->insertWidget(static_cast<int>(i), order_[i]);
    }
}

void SettingsDevicesSection::refreshPairing() {
    const auto& window = model_.pairingWindow();
    // The state is compared as a string. No window, or any state other than these two, counts as
    // closed: Add device shows, and the cancel, code and preparing rows are hidden.
    const bool open = window && window->state == "open";
    const bool opening = window && window->state == "opening";
    const bool hasWindow = open || opening;

    // The code row needs both an open window and a page address. The share link is set again on
    // every refresh while the window is open.
    codeRow_->setVisible(open && window->pageURL.has_value());
    if (open && window->pageURL) shareCode_->shareLink(ShellText::qt(window->pageURL->string()));
    preparing_->setVisible(opening);

    // Review buttons are rebuilt on every refresh. hide takes them off screen at once, and
    // deleteLater defers their destruction to the event loop.
    for (auto* button : reviews_) {
        button->hide();
        button->deleteLater();
    }
    reviews_.clear();
    // Review buttons appear only when the open window's approvalMethod is "device". Each button
    // captures its proposal by value, so a click sends the proposal as it was at this refresh.
    if (open && window->approvalMethod == "device") {
        for (const PhoneProposal& proposal : model_.pendingPhoneProposals()) {
            auto* button =
                new QPushButton(QStringLiteral("Review ") + ShellText::qt(proposal.displayName()), reviewsHolder_);
            button->setObjectName(QStringLiteral("reviewProposalButton"));
            button->setAutoDefault(false);
            connect(button, &QPushButton::clicked, this,
                    [this, proposal] { model_.setRequestedPairingApproval(proposal); });
            reviewsLayout_->addWidget(button, 0, Qt::AlignLeft);
            reviews_.push_back(button);
        }
    }
    // Cancel pairing and Add device are never both visible: an opening or open window shows Cancel
    // pairing, and otherwise Add device shows.
    reviewsHolder_->setVisible(!reviews_.empty());
    cancel_->setVisible(hasWindow);
    add_->setVisible(!hasWindow);
}

}  // namespace kelvo
