#include "KelvoMac/settings/SettingsServersSection.h"

#include <QLabel>
#include <QVBoxLayout>

#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/settings/DeleteServerButton.h"
#include "KelvoMac/settings/DeviceRowDisclosureStyle.h"
#include "KelvoMac/settings/SettingsFormSection.h"
#include "KelvoMac/shell/BrandPalette.h"
#include "KelvoMac/shell/ModelObserver.h"
#include "KelvoMac/shell/ShellText.h"

namespace kelvo {

namespace {
QLabel* valueOf(QWidget* row) {
    return row->findChild<QLabel*>(QStringLiteral("rowValue"));
}
QLabel* titleOf(QWidget* row) {
    return row->findChild<QLabel*>(QStringLiteral("rowTitle"));
}
}  // namespace

SettingsServersSection::SettingsServersSection(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    section_ = new SettingsFormSection(QStringLiteral("Servers"), this);
    section_->setObjectName(QStringLiteral("serversSection"));
    layout->addWidget(section_);

    // The current server.
    auto* currentLabel = SettingsFormSection::labeledRow(QString(), QString(), nullptr);
    currentLabel->setObjectName(QStringLiteral("settingsServerDetails"));
    currentTitle_ = titleOf(currentLabel);
    currentValue_ = valueOf(currentLabel);
    auto* currentContent = new QWidget;
    auto* currentLayout = new QVBoxLayout(currentContent);
    currentLayout->setContentsMargins(0, 0, 0, 0);
    auto* statusRow = SettingsFormSection::labeledRow(QStringLiteral("Status"), QString(), currentContent);
    currentStatus_ = valueOf(statusRow);
    currentLayout->addWidget(statusRow);
    delete_ = new DeleteServerButton(model_, currentContent);
    currentLayout->addWidget(delete_, 0, Qt::AlignLeft);
    current_ = new DeviceRowDisclosureStyle(currentLabel, currentContent);
    current_->setObjectName(QStringLiteral("currentServerRow"));
    section_->addRow(current_);

    // The new server of a location switch: state and a note, never a control.
    auto* switchLabel = SettingsFormSection::labeledRow(QString(), QString(), nullptr);
    switchTitle_ = titleOf(switchLabel);
    switchValue_ = valueOf(switchLabel);
    auto* switchContent = new QWidget;
    auto* switchLayout = new QVBoxLayout(switchContent);
    switchLayout->setContentsMargins(0, 0, 0, 0);
    auto* switchStatusRow = SettingsFormSection::labeledRow(QStringLiteral("Status"), QString(), switchContent);
    switchStatus_ = valueOf(switchStatusRow);
    switchLayout->addWidget(switchStatusRow);
    auto* note = SettingsFormSection::footnote(
        QStringLiteral("This server is part of a location switch. Finish or cancel the switch before managing it."),
        switchContent);
    note->setObjectName(QStringLiteral("switchServerNote"));
    ShellText::setColor(note, BrandPalette::secondaryInk());
    switchLayout->addWidget(note);
    switch_ = new DeviceRowDisclosureStyle(switchLabel, switchContent);
    switch_->setObjectName(QStringLiteral("switchServerRow"));
    section_->addRow(switch_);

    observer_ = new ModelObserver([this] { refresh(); }, this);
    observer_->watch(&model_);
    refresh();
}

DeleteServerButton* SettingsServersSection::deleteButton() const {
    return delete_->isHidden() ? nullptr : delete_;
}

QString SettingsServersSection::currentTitle() const {
    return currentTitle_->text();
}
QString SettingsServersSection::currentValue() const {
    return currentValue_->text();
}
QString SettingsServersSection::switchTitle() const {
    return switchTitle_->text();
}
QString SettingsServersSection::switchValue() const {
    return switchValue_->text();
}

void SettingsServersSection::refresh() {
    const ServerSession& session = model_.session();
    section_->setVisible(session.sessionId.has_value());

    const QString status = ShellText::qt(model_.serverStatusLabel());
    currentTitle_->setText(ShellText::qt(model_.connectedLocationName()));
    currentValue_->setText(status);
    currentStatus_->setText(status);
    // While this computer may not delete the server there is no control at all.
    delete_->setHidden(!model_.canStopServer());

    // A switch whose target is already the current session adds no row.
    const auto& staged = session.locationSwitch;
    const bool showsSwitch = staged && (!session.sessionId || staged->target.sessionId != *session.sessionId);
    switch_->setVisible(showsSwitch);
    if (showsSwitch) {
        const SwitchTarget& target = staged->target;
        QString name = ShellText::qt(target.region);
        for (const auto& location : model_.locations()) {
            if (location.region == target.region) {
                name = ShellText::qt(location.name);
                break;
            }
        }
        const QString state = QString::fromUtf8(title(target.serverState).data(),
                                                static_cast<qsizetype>(title(target.serverState).size()));
        switchTitle_->setText(name);
        switchValue_->setText(state);
        switchStatus_->setText(state);
    }
}

}  // namespace kelvo
