// The server settings of the installation: "Fast connection" and "Automatic shutdown", read from
// and written to the backend through the model. The controls always show what the backend last
// returned; a change that can raise AWS costs waits for "Keep your server running?" before it is
// sent. While the server is kept running, "Stop server" (after "Stop your server?") stops it.
#pragma once

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <optional>

#include <qcoro/qcorotask.h>

#include "KelvoMac/api/ServerPreferences.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace kelvo {

class AppModel;
class ModelObserver;
class SettingsFormSection;

class ServerPreferencesSection : public QWidget {
    Q_OBJECT
public:
    // The automatic-shutdown choices, in hours.
    static constexpr std::int64_t kShutdownChoices[] = {1, 2, 4, 8, 12, 24};

    explicit ServerPreferencesSection(AppModel& model, QWidget* parent = nullptr);

    // Sends a requested change at once, or holds it for the cost confirmation.
    void commit(bool fastConnection, std::int64_t shutdownHours);
    // Whether a change from `current` to the requested values needs the cost confirmation.
    static bool needsConfirmation(const ServerPreferences& current, bool fastConnection, std::int64_t shutdownHours);

    const std::optional<ServerPreferences>& pending() const { return pending_; }
    bool confirmCost() const { return confirmCost_; }
    bool confirmStop() const { return confirmStop_; }

    QCheckBox* fastConnectionToggle() const { return fastConnection_; }
    QComboBox* shutdownPicker() const { return picker_; }
    QWidget* shutdownOffRow() const { return shutdownOff_; }
    QWidget* savingRow() const { return saving_; }
    QLabel* errorLabel() const { return error_; }
    QPushButton* retryButton() const { return retry_; }
    SettingsFormSection* connectionSection() const { return connection_; }
    SettingsFormSection* stopSection() const { return stop_; }
    QPushButton* stopButton() const { return stopButton_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    // `fast`: the held change switches fast connection on (the message differs).
    static QCoro::Task<> askCost(QPointer<ServerPreferencesSection> self, bool fast);
    static QCoro::Task<> askStop(QPointer<ServerPreferencesSection> self);

    AppModel& model_;
    std::optional<ServerPreferences> pending_;
    bool confirmCost_ = false;
    bool confirmStop_ = false;
    ModelObserver* observer_;
    SettingsFormSection* connection_;
    QCheckBox* fastConnection_;
    QComboBox* picker_;
    QWidget* pickerRow_;
    QWidget* shutdownOff_;
    QWidget* saving_;
    QWidget* errorRow_;
    QLabel* error_;
    QPushButton* retry_;
    SettingsFormSection* stop_;
    QPushButton* stopButton_;
};

}  // namespace kelvo
