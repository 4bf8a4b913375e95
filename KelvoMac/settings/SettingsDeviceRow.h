// One paired device in the settings: its name, "This device" for this computer or "Removing…"
// while its removal runs, and when opened the one action that applies to it: forgetting this
// computer or removing another device. The row decides nothing; its parameters come from the
// devices section and can be replaced while the row stays open.
#pragma once

#include <QWidget>
#include <functional>

#include "KelvoMac/api/PairedDevice.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace kelvo {

class DeviceRowDisclosureStyle;

class SettingsDeviceRow : public QWidget {
    Q_OBJECT
public:
    struct Parameters {
        PairedDevice device;
        bool canForget = false;
        bool isRemoving = false;
        bool canRemove = false;
        std::function<void()> forget;
        std::function<void()> remove;
    };

    explicit SettingsDeviceRow(Parameters parameters, QWidget* parent = nullptr);

    void setParameters(Parameters parameters);
    const Parameters& parameters() const { return parameters_; }

    DeviceRowDisclosureStyle* disclosure() const { return disclosure_; }
    QLabel* nameLabel() const { return name_; }
    QLabel* detailLabel() const { return detail_; }
    QProgressBar* progress() const { return progress_; }
    QPushButton* actionButton() const { return action_; }

private:
    void refresh();

    Parameters parameters_;
    DeviceRowDisclosureStyle* disclosure_;
    QLabel* name_;
    QLabel* detail_;
    QProgressBar* progress_;
    QPushButton* action_;
};

}  // namespace kelvo
