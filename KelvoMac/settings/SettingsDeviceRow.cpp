/*
 * Builds one device row as a DeviceRowDisclosureStyle. Its summary holds a plain-text name, a
 * caption detail and a small progress bar, and its content holds one destructive action button.
 * All visible text and enabled states are set by refresh, which reads only parameters_. After
 * construction, the row changes only through setParameters, which replaces the parameters and then
 * calls refresh.
 */
#include "KelvoMac/settings/SettingsDeviceRow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "KelvoMac/settings/DeviceRowDisclosureStyle.h"
#include "KelvoMac/settings/SettingsFormSection.h"
#include "KelvoMac/shell/BrandPalette.h"
#include "KelvoMac/shell/ShellText.h"

namespace kelvo {

SettingsDeviceRow::SettingsDeviceRow(Parameters parameters, QWidget* parent)
    : QWidget(parent), parameters_(std::move(parameters)) {
    auto* summary = new QWidget;
    auto* summaryLayout = new QHBoxLayout(summary);
    summaryLayout->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout;
    name_ = new QLabel(summary);
    name_->setObjectName(QStringLiteral("deviceName"));
    // Plain text makes a device name that contains markup show literally.
    name_->setTextFormat(Qt::PlainText);
    detail_ = new QLabel(summary);
    detail_->setObjectName(QStringLiteral("deviceDetail"));
    detail_->setFont(ShellText::font(TextStyle::caption));
    ShellText::setColor(detail_, BrandPalette::secondaryInk());
    texts->addWidget(name_);
    texts->addWidget(detail_);
    summaryLayout->addLayout(texts);
    summaryLayout->addStretch(1);
    progress_ = new QProgressBar(summary);
    progress_->setObjectName(QStringLiteral("removingProgress"));
    progress_->setAccessibleName(QStringLiteral("Removing device"));
    // A 0..0 range makes the bar indeterminate; refresh shows it only while a removal runs.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(40, 6);
    summaryLayout->addWidget(progress_);

    auto* content = new QWidget;
    auto* contentLayout = new QHBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    action_ = new QPushButton(content);
    action_->setObjectName(QStringLiteral("deviceAction"));
    SettingsFormSection::markDestructive(action_);
    contentLayout->addWidget(action_);
    contentLayout->addStretch(1);
    // The callback is chosen at click time from the current parameters, so a row that became the
    // current device after setParameters forgets rather than removes. An empty function makes the
    // click a no-op.
    connect(action_, &QPushButton::clicked, this, [this] {
        const auto& action = parameters_.device.current ? parameters_.forget : parameters_.remove;
        if (action) action();
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    disclosure_ = new DeviceRowDisclosureStyle(summary, content, this);
    layout->addWidget(disclosure_);
    refresh();
}

void SettingsDeviceRow::setParameters(Parameters parameters) {
    parameters_ = std::move(parameters);
    refresh();
}

void SettingsDeviceRow::refresh() {
    const auto& p = parameters_;
    name_->setText(ShellText::qt(p.device.name));
    QString detail;
    // "Removing…" wins over "This device". A non-current device that is not being removed gets an
    // empty detail, and the label is then hidden so no blank line remains.
    if (p.isRemoving) {
        detail = QStringLiteral("Removing…");
    } else if (p.device.current) {
        detail = QStringLiteral("This device");
    }
    detail_->setText(detail);
    detail_->setVisible(!detail.isEmpty());
    progress_->setVisible(p.isRemoving);
    // The current device's button ignores isRemoving and canRemove. For any other device, for
    // example with canRemove true and isRemoving true, the button reads "Removing…" and is
    // disabled.
    if (p.device.current) {
        action_->setText(QStringLiteral("Forget this device"));
        action_->setEnabled(p.canForget);
    } else {
        action_->setText(p.isRemoving ? QStringLiteral("Removing…") : QStringLiteral("Remove device"));
        action_->setEnabled(!p.isRemoving && p.canRemove);
    }
}

}  // namespace kelvo
