#include "KelvoMac/shell/MacRootView.h"

#include <QDialog>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "KelvoCore/KelvoSigning.h"
#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/pairing/PairingApprovalPresenter.h"

#include "KelvoMac/shell/MacCanvas.h"
#include "KelvoMac/shell/MacDashboardView.h"
#include "KelvoMac/shell/MacOnboardingView.h"
#include "KelvoMac/shell/MacPairingVerificationCard.h"
#include "KelvoMac/shell/ModelObserver.h"
#include "KelvoMac/shell/NestedLoopSafeDeletion.h"
#include "KelvoMac/shell/QRCodeDetector.h"
#include "KelvoMac/shell/SettingsToolbarItem.h"
#include "KelvoMac/shell/ShellText.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {
// A screen that another part of the application fills in.
QWidget* screenPlaceholder(const QString& name, const QString& title, QWidget* parent) {
    auto* screen = new QWidget(parent);
    screen->setObjectName(name);
    auto* layout = new QVBoxLayout(screen);
    auto* label = new QLabel(title, screen);
    label->setAlignment(Qt::AlignCenter);
    label->setFont(ShellText::font(TextStyle::largeTitle, QFont::Bold));
    layout->addWidget(label);
    return screen;
}

// The screens, one shown at a time: the stack asks for the room of the screen it shows, not for the
// largest of all, so the window's minimum is that screen's.
class ScreenStack final : public QStackedWidget {
public:
    using QStackedWidget::QStackedWidget;

    QSize minimumSizeHint() const override {
        const QWidget* shown = currentWidget();
        if (!shown) return {};
        return shown->minimumSize().expandedTo(shown->minimumSizeHint());
    }
};
}  // namespace

MacRootView::MacRootView(AppModel& model, QWidget* parent, MacRootScreens screens)
    : QWidget(parent), model_(model), screens_(std::move(screens)) {
    setObjectName(QStringLiteral("rootView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    canvas_ = new MacCanvas(this);
    outer->addWidget(canvas_);
    auto* layout = new QVBoxLayout(canvas_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    toolbar_ = new QWidget(canvas_);
    toolbar_->setObjectName(QStringLiteral("rootToolbar"));
    auto* toolbarLayout = new QHBoxLayout(toolbar_);
    toolbarLayout->setContentsMargins(12, 8, 36, 0);
    toolbarLayout->addStretch(1);
    settings_ = new SettingsToolbarItem(
        false, [this] { model_.setShowSettings(true); }, toolbar_);
    toolbarLayout->addWidget(settings_);
    layout->addWidget(toolbar_);

    stack_ = new ScreenStack(canvas_);
    const auto finished = [this] { finishSetupScreen(); };
    recovery_ = screens_.recovery
                    ? screens_.recovery(model_, finished, stack_)
                    : screenPlaceholder(QStringLiteral("awsRecoveryView"), QStringLiteral("Access recovery"), stack_);
    installation_ = screens_.installation
                        ? screens_.installation(model_, finished, stack_)
                        : screenPlaceholder(QStringLiteral("nativeInstallView"), QStringLiteral("Setup"), stack_);
    card_ = new MacPairingVerificationCard(stack_);
    requiredUpdate_ = screens_.requiredUpdate ? screens_.requiredUpdate(model_, stack_)
                                              : screenPlaceholder(QStringLiteral("requiredBackendUpdate"),
                                                                  QStringLiteral("Update needed"), stack_);
    dashboard_ = new MacDashboardView(model_, stack_);
    onboarding_ = new MacOnboardingView(stack_);
    for (QWidget* screen :
         std::initializer_list<QWidget*>{recovery_, installation_, card_, requiredUpdate_, dashboard_, onboarding_}) {
        stack_->addWidget(screen);
    }
    layout->addWidget(stack_, 1);

    connect(onboarding_, &MacOnboardingView::submitRequested, this, &MacRootView::submit);
    connect(onboarding_, &MacOnboardingView::importRequested, this, &MacRootView::importQRCode);
    connect(onboarding_, &MacOnboardingView::recoverRequested, this, [this] {
        // Not awaited: the button stays disabled while the recovery is busy.
        model_.startAccessRecovery();
    });
    connect(card_, &MacPairingVerificationCard::cancelRequested, this, [this] { model_.discardPendingEnrollment(); });

    // The approval prompt for another device's proposal: a window-modal dialog on this window.
    approvals_ = new PairingApprovalPresenter(model_, this);
    approvals_->setFixedSize(0, 0);

    observer_ = new ModelObserver([this] { refresh(); }, this);
    observer_->watch(&model_);
    observer_->watch(model_.recovery());
    observer_->watch(model_.installer());
    observer_->watch(model_.backendUpdater());
    refresh();
}

MacRootView::~MacRootView() = default;

MacRootView::Screen MacRootView::currentScreen(const AppModel& model) {
    if (model.recovery() && model.recovery()->active()) return Screen::recovery;
    if (model.installer() && model.installer()->record()) return Screen::installation;
    if (model.pendingEnrollment()) return Screen::verification;
    if (model.backendConnectionBlock()) return Screen::requiredUpdate;
    if (model.isPaired() || model.isDemo()) return Screen::dashboard;
    return Screen::onboarding;
}

bool MacRootView::addsChrome(const AppModel& model) {
    const Screen screen = currentScreen(model);
    return screen != Screen::dashboard && screen != Screen::requiredUpdate;
}

QWidget* MacRootView::currentWidget() const {
    return stack_->currentWidget();
}

void MacRootView::finishSetupScreen() {
    // Not awaited: the model rebuilds its client and activates; the screen follows its state.
    model_.restoreDeployment();
}

void MacRootView::refresh() {
    screen_ = currentScreen(model_);
    QWidget* screens[] = {recovery_, installation_, card_, requiredUpdate_, dashboard_, onboarding_};
    QWidget* shown = screens[static_cast<int>(screen_)];
    if (stack_->currentWidget() != shown) {
        stack_->setCurrentWidget(shown);
        stack_->updateGeometry();
    }
    toolbar_->setVisible(addsChrome(model_));

    if (const auto& enrollment = model_.pendingEnrollment()) {
        const std::string code = KelvoSigning::verificationCode(
            enrollment->invitation.installationId, enrollment->invitation.windowId, enrollment->pendingPublicKey());
        card_->setCode(QString::fromStdString(code));
    }
    card_->setNotice(model_.pairingNotice());
    onboarding_->setPairingNotice(model_.pairingNotice());
    onboarding_->setSubmitting(submitting_);
    onboarding_->setRecoveryBusy(model_.recovery() && model_.recovery()->busy());

    showSettingsSheet(model_.showSettings());
    showSetupError(model_.setupLinkError());
}

void MacRootView::submit(const QString& text) {
    if (submitting_) return;
    submitting_ = true;
    onboarding_->setSubmitting(true);
    runSubmission(this, lifetime_.guard(), text);
}

QCoro::Task<> MacRootView::runSubmission(MacRootView* self, Lifetime::Guard alive, QString text) {
    // The model outlives the window's views.
    AppModel* model = &self->model_;
    const std::string trimmed = text.trimmed().toStdString();
    std::optional<std::string> failure;
    bool cancelled = false;
    try {
        co_await model->redeemSetupLink(trimmed);
    } catch (const CancellationError&) {
        cancelled = true;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!alive) co_return;
    if (!failure && !cancelled) {
        self->onboarding_->setCode(QString());
    } else if (failure && !model->pendingEnrollment()) {
        // Once an enrollment is pending, the verification card tells what happened instead.
        model->setSetupLinkError(failure);
    }
    self->submitting_ = false;
    self->onboarding_->setSubmitting(false);
    Q_EMIT self->submissionFinished();
}

void MacRootView::importQRCode() {
    if (imageChooser_) {
        imageChooser_([self = QPointer<MacRootView>(this)](QString path) {
            if (self && !path.isEmpty()) self->importQRCodeFrom(path);
        });
        return;
    }
    auto* dialog = new QFileDialog(window(), QStringLiteral("Import QR code"));
    dialog->setObjectName(QStringLiteral("importQRCodePanel"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    // The image types this build can read; HEIC has no reader in the desktop's image libraries.
    dialog->setNameFilter(QStringLiteral("Images (*.png *.jpg *.jpeg *.tif *.tiff)"));
    dialog->setWindowModality(Qt::NonModal);
    connect(dialog, &QFileDialog::fileSelected, this, &MacRootView::importQRCodeFrom);
    dialog->show();
}

void MacRootView::importQRCodeFrom(const QString& path) {
    runImport(this, lifetime_.guard(), path);
}

QCoro::Task<> MacRootView::runImport(MacRootView* self, Lifetime::Guard alive, QString path) {
    std::string text;
    std::optional<std::string> failure;
    try {
        text = co_await QRCodeDetector::detect(path);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!alive) co_return;
    if (failure) {
        self->model_.setSetupLinkError(failure);
        co_return;
    }
    // The code goes to the model directly; the field keeps what the user typed.
    self->submit(QString::fromStdString(text));
}

void MacRootView::showSettingsSheet(bool show) {
    if (show && !settingsSheet_) {
        settingsSheet_ = new QDialog(window());
        settingsSheet_->setObjectName(QStringLiteral("settingsSheet"));
        settingsSheet_->setWindowTitle(QStringLiteral("Settings"));
        settingsSheet_->setFixedSize(540, 640);
        settingsSheet_->setWindowModality(Qt::WindowModal);
        auto* layout = new QVBoxLayout(settingsSheet_);
        if (screens_.settings) {
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(screens_.settings(model_, settingsSheet_), 1);
        } else {
            auto* title = new QLabel(QStringLiteral("Settings"), settingsSheet_);
            title->setFont(ShellText::font(TextStyle::largeTitle, QFont::Bold));
            layout->addWidget(title);
            layout->addStretch(1);
            auto* done = new QPushButton(QStringLiteral("Done"), settingsSheet_);
            layout->addWidget(done, 0, Qt::AlignRight);
            connect(done, &QPushButton::clicked, settingsSheet_, &QDialog::accept);
        }
        // Dismissing the sheet in any way ends showing it. A sheet closed twice (a double click on
        // its button) finishes twice: the second time it has already been let go. The model may
        // close it while a loop of Qt's own runs inside it (a file dialog's question or menu): what
        // is open inside is closed with it, and it is deleted once those loops have returned.
        settingsSheetLoopLevel_ = NestedLoopSafeDeletion::currentLevel();
        connect(settingsSheet_, &QDialog::finished, this, [this, sheet = settingsSheet_] {
            if (sheet != settingsSheet_) return;
            NestedLoopSafeDeletion::closeAndDelete(sheet, settingsSheetLoopLevel_);
            settingsSheet_ = nullptr;
            model_.setShowSettings(false);
        });
        settingsSheet_->open();
    } else if (!show && settingsSheet_) {
        settingsSheet_->close();
    }
}

void MacRootView::showSetupError(const std::optional<std::string>& error) {
    if (error && !setupError_) {
        setupError_ = new QMessageBox(window());
        setupError_->setObjectName(QStringLiteral("setupErrorAlert"));
        setupError_->setWindowTitle(QStringLiteral("Brindle VPN"));
        setupError_->setText(QStringLiteral("Couldn’t open setup"));
        setupError_->setIcon(QMessageBox::NoIcon);
        setupError_->setWindowModality(Qt::WindowModal);
        QPushButton* ok = setupError_->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
        setupError_->setDefaultButton(ok);
        setupError_->setEscapeButton(ok);
        // OK, Escape or closing: the error is cleared, and the next failure shows the alert again.
        // An alert closed twice (OK double-clicked) has been let go the first time.
        connect(setupError_, &QMessageBox::finished, this, [this, alert = setupError_] {
            if (alert != setupError_) return;
            alert->deleteLater();
            setupError_ = nullptr;
            model_.setSetupLinkError(std::nullopt);
        });
        setupError_->setInformativeText(QString::fromStdString(*error));
        setupError_->open();
    } else if (error && setupError_) {
        setupError_->setInformativeText(QString::fromStdString(*error));
    } else if (!error && setupError_) {
        setupError_->close();
    }
}

}  // namespace kelvo
