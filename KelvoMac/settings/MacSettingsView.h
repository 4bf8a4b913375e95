// The settings sheet: in one scrolling form the connection-diagnostics export, the backend-update
// section, the server settings and servers, the paired devices, the AWS account (or "Recover with
// AWS" while this computer is not paired), the message line, and "About" with the application's
// own update controls. Everything shown is read from the model and the self-updater; every action
// is a model operation, the diagnostics recorder or the updater. The view keeps only presentation
// state, which starts empty for every sheet.
#pragma once

#include <QPointer>
#include <QString>
#include <QUuid>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "KelvoMac/api/PairedDevice.h"
#include "KelvoMac/api/PairingWindowStatus.h"
#include "KelvoMac/settings/SettingsAboutSection.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kelvo {

class AppModel;
class MacPairingCode;
class MacUpdater;
class ModelObserver;
class ServerPreferencesSection;
class SettingsDevicesSection;
class SettingsFormSection;
class SettingsServersSection;
class SettingsShareButton;

class MacSettingsView : public QWidget {
    Q_OBJECT
public:
    // One presentation of the add-device code sheet; a fresh id for every presentation.
    struct PairingCodePresentation {
        QUuid id;
        PairingWindowStatus window;
    };

    // `dismiss` closes the sheet that shows this view; without one the view sets the model's
    // showSettings to false.
    MacSettingsView(AppModel& model, MacUpdater& updates, std::function<void()> dismiss = {},
                    QWidget* parent = nullptr);
    ~MacSettingsView() override;

    // The content of the main window's settings sheet: the view with the updater the application
    // supplied to the window, closing `sheet` (a dialog) on dismissal.
    static QWidget* inSheet(AppModel& model, QWidget* sheet);

    // Records "export_requested", then exports both processes' diagnostics of this user (the
    // application's own lines and the tunnel service's lines of the user's tunnels, once the
    // service has handed them over); on success offers the new file, on failure shows
    // "Couldn’t prepare diagnostics. Try again." under an earlier file.
    void prepareDiagnosticExport();

    // The state the dialogs and the code sheet follow.
    const std::optional<PairedDevice>& removeTarget() const { return removeTarget_; }
    bool forget() const { return forget_; }
    const std::optional<PairingCodePresentation>& presentedPairingCode() const { return presentedPairingCode_; }
    const std::optional<std::filesystem::path>& diagnosticExport() const { return diagnosticExport_; }
    const std::optional<QString>& diagnosticError() const { return diagnosticError_; }

    // What the Devices section asks for.
    void askToRemove(const PairedDevice& device);
    void askToForget();
    void presentPairingCode(const PairingWindowStatus& window);

    // Where the backend updater's section goes (after the diagnostics, shown while paired).
    QVBoxLayout* backendUpdateSlot() const { return updateSlot_; }

    // The message line's text now (none when the line is hidden).
    std::optional<QString> messageLine() const;

    QPushButton* doneButton() const { return done_; }
    QPushButton* prepareExportButton() const { return prepare_; }
    SettingsShareButton* shareDiagnosticsButton() const { return shareDiagnostics_; }
    QLabel* diagnosticErrorLabel() const { return diagnosticErrorLabel_; }
    ServerPreferencesSection* serverPreferences() const { return preferences_; }
    SettingsServersSection* servers() const { return servers_; }
    SettingsDevicesSection* devices() const { return devices_; }
    SettingsFormSection* accountSection() const { return account_; }
    QPushButton* recoverButton() const { return recover_; }
    QLabel* messageLabel() const { return message_; }
    SettingsAboutSection* about() const { return about_; }
    MacPairingCode* pairingCodeSheet() const;
    QWidget* pairedSections() const { return paired_; }

    // The links of "About" (tests use other addresses).
    static void setLinksForTesting(std::optional<SettingsLinks> links);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void followPairingWindow();
    void closePairingCode();
    void dismiss();
    static QCoro::Task<> confirmRemove(QPointer<MacSettingsView> self);
    static QCoro::Task<> confirmForget(QPointer<MacSettingsView> self);
    static QCoro::Task<> tellSaveFailed(QPointer<MacSettingsView> self, QString text);
    static QCoro::Task<> exportDiagnostics(QPointer<MacSettingsView> self);

    AppModel& model_;
    MacUpdater& updates_;
    std::function<void()> dismiss_;
    std::optional<PairedDevice> removeTarget_;
    bool forget_ = false;
    std::optional<PairingCodePresentation> presentedPairingCode_;
    std::optional<std::filesystem::path> diagnosticExport_;
    std::optional<QString> diagnosticError_;

    // What the pairing-window observers compare against.
    std::optional<std::string> seenPageURL_;
    std::optional<std::string> seenState_;

    ModelObserver* observer_;
    QPushButton* done_;
    QPushButton* prepare_;
    SettingsShareButton* shareDiagnostics_;
    QLabel* diagnosticErrorLabel_;
    QWidget* paired_;
    QVBoxLayout* updateSlot_;
    ServerPreferencesSection* preferences_;
    SettingsServersSection* servers_;
    SettingsDevicesSection* devices_;
    SettingsFormSection* account_;
    QWidget* accountRow_;
    QLabel* accountValue_;
    SettingsFormSection* recoverSection_;
    QPushButton* recover_;
    QLabel* message_;
    SettingsAboutSection* about_;
    QPointer<MacPairingCode> codeSheet_;
};

}  // namespace kelvo
