// "Servers": the server of the current session (its location and state, and "Delete server" while
// this computer may delete it) and, during a location switch, the switch's new server, which can
// only be watched here. Absent while the session has no server.
#pragma once

#include <QWidget>

class QLabel;

namespace kelvo {

class AppModel;
class DeleteServerButton;
class DeviceRowDisclosureStyle;
class ModelObserver;
class SettingsFormSection;

class SettingsServersSection : public QWidget {
    Q_OBJECT
public:
    explicit SettingsServersSection(AppModel& model, QWidget* parent = nullptr);

    SettingsFormSection* section() const { return section_; }
    DeviceRowDisclosureStyle* currentRow() const { return current_; }
    DeviceRowDisclosureStyle* switchRow() const { return switch_; }
    // Null while this computer may not delete the server.
    DeleteServerButton* deleteButton() const;

    // The texts of the two rows: location name, state title; and the "Status" values.
    QString currentTitle() const;
    QString currentValue() const;
    QString switchTitle() const;
    QString switchValue() const;

private:
    void refresh();

    AppModel& model_;
    ModelObserver* observer_;
    SettingsFormSection* section_;
    DeviceRowDisclosureStyle* current_;
    QLabel* currentTitle_;
    QLabel* currentValue_;
    QLabel* currentStatus_;
    DeleteServerButton* delete_;
    DeviceRowDisclosureStyle* switch_;
    QLabel* switchTitle_;
    QLabel* switchValue_;
    QLabel* switchStatus_;
};

}  // namespace kelvo
