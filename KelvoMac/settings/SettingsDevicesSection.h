// "Devices": the installation's paired devices with their forget and remove controls, the list's
// error with "Retry", and adding a device: open a pairing window, show its code or share its page,
// review the devices waiting in it, or cancel it. It changes only the settings view's own state
// (through the given actions) and the requested approval; everything else is a model operation.
#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <string>

#include "KelvoMac/api/PairedDevice.h"
#include "KelvoMac/api/PairingWindowStatus.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace kelvo {

class AppModel;
class ModelObserver;
class SettingsDeviceRow;
class SettingsFormSection;
class SettingsShareButton;

class SettingsDevicesSection : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> forget;                              // opens "Forget this computer?"
        std::function<void(const PairedDevice&)> remove;           // opens "Remove device?"
        std::function<void(const PairingWindowStatus&)> showCode;  // presents the code sheet
    };

    // The stand-in for this computer while the model has no device list.
    static PairedDevice placeholderDevice();

    SettingsDevicesSection(AppModel& model, Actions actions, QWidget* parent = nullptr);

    SettingsFormSection* section() const { return section_; }
    // The rows in display order (the placeholder row included).
    std::vector<SettingsDeviceRow*> rows() const;
    QLabel* errorLabel() const { return error_; }
    QPushButton* retryButton() const { return retry_; }
    QPushButton* addDeviceButton() const { return add_; }
    QPushButton* showCodeButton() const { return showCode_; }
    SettingsShareButton* shareCodeButton() const { return shareCode_; }
    QWidget* preparingRow() const { return preparing_; }
    std::vector<QPushButton*> reviewButtons() const { return reviews_; }
    QPushButton* cancelPairingButton() const { return cancel_; }

private:
    void refresh();
    void refreshRows();
    void refreshPairing();

    AppModel& model_;
    Actions actions_;
    ModelObserver* observer_;
    SettingsFormSection* section_;
    QWidget* rowsHolder_;
    QVBoxLayout* rowsLayout_;
    std::map<std::string, SettingsDeviceRow*> rowsById_;
    std::vector<SettingsDeviceRow*> order_;
    QWidget* errorRow_;
    QLabel* error_;
    QPushButton* retry_;
    QWidget* codeRow_;
    QPushButton* showCode_;
    SettingsShareButton* shareCode_;
    QWidget* preparing_;
    QWidget* reviewsHolder_;
    QVBoxLayout* reviewsLayout_;
    std::vector<QPushButton*> reviews_;
    QPushButton* cancel_;
    QPushButton* add_;
};

}  // namespace kelvo
