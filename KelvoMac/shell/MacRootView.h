// The whole content of the main window: from the model's state it chooses the screen (recovery,
// installation, the pairing verification card, the required backend update, the dashboard or the
// onboarding), and adds what every screen shares: the background and the settings button where
// the screen has none of its own, the settings sheet, the approval prompt for another device and
// the "Couldn’t open setup" alert.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <string>

#include <qcoro/qcorotask.h>

#include "KelvoMac/shell/MacRootScreens.h"
#include "Platform/app/Lifetime.h"

class QDialog;
class QMessageBox;
class QStackedWidget;

namespace kelvo {

class AppModel;
class MacCanvas;
class MacDashboardView;
class MacOnboardingView;
class MacPairingVerificationCard;
class ModelObserver;
class PairingApprovalPresenter;
class SettingsToolbarItem;

class MacRootView : public QWidget {
    Q_OBJECT
public:
    enum class Screen { recovery, installation, verification, requiredUpdate, dashboard, onboarding };

    // `screens` makes the screens and sheets that other parts of the application own.
    explicit MacRootView(AppModel& model, QWidget* parent = nullptr,
                         MacRootScreens screens = MacRootScreens::application());
    ~MacRootView() override;

    // The screen the model's state chooses now, first rule first.
    static Screen currentScreen(const AppModel& model);
    // The root draws the background and the settings button itself, except for the screens that
    // bring their own (the dashboard and the required update).
    static bool addsChrome(const AppModel& model);

    Screen screen() const { return screen_; }
    bool submitting() const { return submitting_; }

    // Hands setup text to the model; dropped while a submission runs.
    void submit(const QString& text);
    // Opens the image chooser; the code of the chosen image is submitted.
    void importQRCode();
    // Submits the QR code of an image file (the chooser's result).
    void importQRCodeFrom(const QString& path);

    // Replaces the image chooser (tests): returns the chosen file, or an empty text.
    void setImageChooser(std::function<void(std::function<void(QString)>)> chooser) {
        imageChooser_ = std::move(chooser);
    }

    MacOnboardingView* onboarding() const { return onboarding_; }
    MacPairingVerificationCard* verificationCard() const { return card_; }
    MacDashboardView* dashboard() const { return dashboard_; }
    QWidget* currentWidget() const;
    PairingApprovalPresenter* approvalPresenter() const { return approvals_; }
    SettingsToolbarItem* settingsButton() const { return settings_; }
    QDialog* settingsSheet() const { return settingsSheet_; }
    QMessageBox* setupErrorAlert() const { return setupError_; }

Q_SIGNALS:
    // A submission ended (tests wait on it).
    void submissionFinished();

private:
    void refresh();
    void showSettingsSheet(bool show);
    void showSetupError(const std::optional<std::string>& error);
    void finishSetupScreen();
    static QCoro::Task<> runSubmission(MacRootView* self, Lifetime::Guard alive, QString text);
    static QCoro::Task<> runImport(MacRootView* self, Lifetime::Guard alive, QString path);

    AppModel& model_;
    MacRootScreens screens_;
    Screen screen_ = Screen::onboarding;
    bool submitting_ = false;
    ModelObserver* observer_;
    MacCanvas* canvas_;
    QWidget* toolbar_;
    SettingsToolbarItem* settings_;
    QStackedWidget* stack_;
    QWidget* recovery_;
    QWidget* installation_;
    MacPairingVerificationCard* card_;
    QWidget* requiredUpdate_;
    MacDashboardView* dashboard_;
    MacOnboardingView* onboarding_;
    QDialog* settingsSheet_ = nullptr;
    // The event-loop level the sheet was opened at: it is deleted only back at that level.
    int settingsSheetLoopLevel_ = 0;
    QMessageBox* setupError_ = nullptr;
    PairingApprovalPresenter* approvals_;
    std::function<void(std::function<void(QString)>)> imageChooser_;
    Lifetime lifetime_;
};

}  // namespace kelvo
