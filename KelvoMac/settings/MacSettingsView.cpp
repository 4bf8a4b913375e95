/*
 * Builds the settings sheet: a header with Done, then a scrolling form whose sections are shown or
 * hidden according to whether this computer is paired. A ModelObserver calls refresh() on every
 * model change. refresh() copies the model and the view's own presentation state into the widgets,
 * and first checks whether a change to the pairing window means the open code sheet must be
 * closed. Confirmations and the diagnostics export run as QCoro coroutines that take a QPointer to
 * the view. After each await they check that pointer again, because the view can be destroyed
 * while a dialog is up. removeTarget_ and forget_ keep each kind of confirmation to one open
 * dialog.
 */
#include "KelvoMac/settings/MacSettingsView.h"

#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/settings/MacPairingCode.h"
#include "KelvoMac/settings/ServerPreferencesSection.h"
#include "KelvoMac/settings/SettingsDevicesSection.h"
#include "KelvoMac/settings/SettingsFormSection.h"
#include "KelvoMac/settings/SettingsServersSection.h"
#include "KelvoMac/settings/SettingsShareButton.h"
#include "KelvoMac/shell/BrandPalette.h"
#include "KelvoMac/shell/MacActionStyle.h"
#include "KelvoMac/shell/MacCanvas.h"
#include "KelvoMac/shell/ModelObserver.h"
#include "KelvoMac/shell/ShellDialog.h"
#include "KelvoMac/shell/ShellText.h"
#include "KelvoMac/shell/updater/MacUpdater.h"
#include "Platform/core/Bundle.h"

namespace kelvo {

namespace {
// This function-local static is shared by every view in the process. It is read only in the
// constructor, so setLinksForTesting affects only views built after the call.
std::optional<SettingsLinks>& linksOverride() {
    static std::optional<SettingsLinks> links;
    return links;
}

// Both "no window" and "window without a page URL" give nullopt, so followPairingWindow treats
// them as the same value.
std::optional<std::string> pageURLOf(const std::optional<PairingWindowStatus>& window) {
    if (!window || !window->pageURL) return std::nullopt;
    return window->pageURL->string();
}
std::optional<std::string> stateOf(const std::optional<PairingWindowStatus>& window) {
    if (!window) return std::nullopt;
    return window->state;
}
}  // namespace

void MacSettingsView::setLinksForTesting(std::optional<SettingsLinks> links) {
    linksOverride() = std::move(links);
}

MacSettingsView::MacSettingsView(AppModel& model, MacUpdater& updates, std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), model_(model), updates_(updates), dismiss_(std::move(dismiss)) {
    setObjectName(QStringLiteral("settingsView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* canvas = new MacCanvas(this);
    outer->addWidget(canvas);
    auto* stack = new QVBoxLayout(canvas);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    // Header: the title, and "Done" (also Escape).
    auto* header = new QHBoxLayout;
    header->setContentsMargins(20, 20, 20, 20);
    auto* title = new QLabel(QStringLiteral("Settings"), canvas);
    title->setObjectName(QStringLiteral("settingsTitle"));
    title->setFont(ShellText::sized(22, QFont::DemiBold));
    done_ = new QPushButton(QStringLiteral("Done"), canvas);
    done_->setObjectName(QStringLiteral("settingsDoneButton"));
    // Escape is the Done button's shortcut, so it goes through dismiss() like a click does.
    done_->setShortcut(QKeySequence(Qt::Key_Escape));
    done_->setAutoDefault(false);
    MacSecondaryAction::apply(done_);
    connect(done_, &QPushButton::clicked, this, [this] { this->dismiss(); });
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(done_);
    stack->addLayout(header);

    // The form scrolls over the canvas, which shows through.
    auto* scroll = new QScrollArea(canvas);
    scroll->setObjectName(QStringLiteral("settingsForm"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area and the form inside its viewport are both made transparent; otherwise the
    // canvas behind them would be hidden.
    scroll->setStyleSheet(
        QStringLiteral("QScrollArea#settingsForm, QScrollArea#settingsForm > QWidget > QWidget "
                       "{ background: transparent; }"));
    // The form is created without a parent; QScrollArea::setWidget reparents it and takes
    // ownership of it.
    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("settingsFormContent"));
    auto* rows = new QVBoxLayout(form);
    rows->setContentsMargins(20, 0, 20, 20);
    rows->setSpacing(18);
    scroll->setWidget(form);
    stack->addWidget(scroll, 1);

    // 1. Connection diagnostics.
    auto* diagnostics = new SettingsFormSection(QStringLiteral("Connection diagnostics"), form);
    diagnostics->setObjectName(QStringLiteral("diagnosticsSection"));
    prepare_ = new QPushButton(QStringLiteral("Prepare diagnostic export"));
    prepare_->setObjectName(QStringLiteral("prepareDiagnosticExportButton"));
    prepare_->setAutoDefault(false);
    connect(prepare_, &QPushButton::clicked, this, [this] { prepareDiagnosticExport(); });
    diagnostics->addRow(prepare_);
    shareDiagnostics_ = new SettingsShareButton(QStringLiteral("Share diagnostics"));
    shareDiagnostics_->setObjectName(QStringLiteral("shareDiagnosticsButton"));
    diagnostics->addRow(shareDiagnostics_);
    // The error footnote starts empty. refresh() sets its text and visibility from
    // diagnosticError_.
    diagnosticErrorLabel_ = SettingsFormSection::footnote(QString(), nullptr);
    diagnosticErrorLabel_->setObjectName(QStringLiteral("diagnosticError"));
    diagnostics->addRow(diagnosticErrorLabel_);
    auto* note = SettingsFormSection::footnote(
        QStringLiteral("Connection events are saved on this device. Logs exclude browsing activity, VPN keys and "
                       "server addresses."),
        nullptr);
    note->setObjectName(QStringLiteral("diagnosticsNote"));
    diagnostics->addRow(note);
    rows->addWidget(diagnostics);

    // 2. While paired: updates, server settings, servers, devices, account.
    paired_ = new QWidget(form);
    paired_->setObjectName(QStringLiteral("pairedSections"));
    auto* pairedRows = new QVBoxLayout(paired_);
    pairedRows->setContentsMargins(0, 0, 0, 0);
    pairedRows->setSpacing(18);
    // This is an empty slot that other code fills through backendUpdateSlot(). It sits inside
    // paired_, so whatever is placed in it is hidden while this computer is unpaired.
    updateSlot_ = new QVBoxLayout;
    updateSlot_->setContentsMargins(0, 0, 0, 0);
    pairedRows->addLayout(updateSlot_);
    preferences_ = new ServerPreferencesSection(model_, paired_);
    pairedRows->addWidget(preferences_);
    servers_ = new SettingsServersSection(model_, paired_);
    pairedRows->addWidget(servers_);
    // The Devices section has no dialogs of its own; its three actions call back into this view's
    // confirmation and code-sheet methods.
    devices_ = new SettingsDevicesSection(model_,
                                          SettingsDevicesSection::Actions{
                                              [this] { askToForget(); },
                                              [this](const PairedDevice& device) { askToRemove(device); },
                                              [this](const PairingWindowStatus& window) { presentPairingCode(window); },
                                          },
                                          paired_);
    pairedRows->addWidget(devices_);
    account_ = new SettingsFormSection(QStringLiteral("Account"), paired_);
    account_->setObjectName(QStringLiteral("accountSection"));
    // labeledRow returns the row and writes the value label to accountValue_, which refresh()
    // later fills with the account id.
    accountRow_ = SettingsFormSection::labeledRow(QStringLiteral("AWS account"), QString(), nullptr, &accountValue_);
    accountValue_->setObjectName(QStringLiteral("awsAccountValue"));
    account_->addRow(accountRow_);
    pairedRows->addWidget(account_);
    rows->addWidget(paired_);

    // ... or, while not paired, the way back in through the AWS account.
    recoverSection_ = new SettingsFormSection(QString(), form);
    recoverSection_->setObjectName(QStringLiteral("recoverSection"));
    recover_ = new QPushButton(QStringLiteral("Recover with AWS"));
    recover_->setObjectName(QStringLiteral("recoverWithAWSButton"));
    recover_->setAutoDefault(false);
    recoverSection_->addRow(recover_);
    connect(recover_, &QPushButton::clicked, this, [this] {
        // The sheet goes first; recovery then runs on its own and shows its own screen.
        AppModel& appModel = model_;
        this->dismiss();
        appModel.startAccessRecovery();
    });
    rows->addWidget(recoverSection_);

    // 3. The message line.
    message_ = SettingsFormSection::footnote(QString(), form);
    message_->setObjectName(QStringLiteral("settingsMessage"));
    message_->setContentsMargins(10, 0, 10, 0);
    ShellText::setColor(message_, BrandPalette::caution());
    rows->addWidget(message_);

    // 4. About.
    about_ = new SettingsAboutSection(updates_, linksOverride().value_or(SettingsLinks::of(Bundle::main())), form);
    rows->addWidget(about_);
    rows->addStretch(1);

    // Save failures from both share buttons lead to the same OK-only alert, which shows the text
    // the button reports.
    connect(shareDiagnostics_, &SettingsShareButton::saveFailed, this,
            [this](const QString& text) { tellSaveFailed(this, text); });
    connect(devices_->shareCodeButton(), &SettingsShareButton::saveFailed, this,
            [this](const QString& text) { tellSaveFailed(this, text); });

    // The pairing-window observers start from what is shown now.
    seenPageURL_ = pageURLOf(model_.pairingWindow());
    seenState_ = stateOf(model_.pairingWindow());

    // Every model change triggers a full refresh(); watch() begins the observation, and the
    // explicit refresh() fills the widgets right away.
    observer_ = new ModelObserver([this] { refresh(); }, this);
    observer_->watch(&model_);
    refresh();
}

QWidget* MacSettingsView::inSheet(AppModel& model, QWidget* sheet) {
    MacUpdater* updates = MacUpdater::supplied(sheet);
    if (!updates) {
        // A window without the application's updater (previews, tests): updates are off.
        static MacUpdater* const off =
            new MacUpdater({}, MacUpdaterEnvironment{}, MacUpdater::ControllerFactory{}, QCoreApplication::instance());
        // When no updater is supplied, a single disabled updater is created for the whole process,
        // parented to the application object, and every such view shares it.
        updates = off;
    }
    // The QPointer lets the dismiss callback tell whether the dialog still exists. If `sheet` is
    // not a QDialog, the cast gives null and dismissing falls back to the model's showSettings
    // flag. The callback captures `model` by reference.
    QPointer<QDialog> dialog = qobject_cast<QDialog*>(sheet);
    return new MacSettingsView(
        model, *updates,
        [dialog, &model] {
            if (QDialog* open = dialog.data()) {
                open->reject();
            } else {
                model.setShowSettings(false);
            }
        },
        sheet);
}

MacSettingsView::~MacSettingsView() {
    // codeSheet_ is already null once the sheet has deleted itself on close, so only a sheet that
    // is still open gets deleted here.
    if (codeSheet_) delete codeSheet_.data();
}

MacPairingCode* MacSettingsView::pairingCodeSheet() const {
    return codeSheet_.data();
}

void MacSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only shows the application triggers reload the device list, such as each presentation of the
    // sheet; spontaneous shows from the window system do not.
    if (!event->spontaneous()) model_.loadDevices();
}

void MacSettingsView::dismiss() {
    if (dismiss_) {
        dismiss_();
    } else {
        model_.setShowSettings(false);
    }
}

void MacSettingsView::prepareDiagnosticExport() {
    // Recorded first, so the export always holds the request itself.
    model_.diagnostics().record("export_requested");
    // The coroutine is started and not awaited. It runs up to its first await, and the rest of it
    // finishes later.
    exportDiagnostics(this);
}

QCoro::Task<> MacSettingsView::exportDiagnostics(QPointer<MacSettingsView> self) {
    // The application's lines are the user's own file; the service's are those of the user's own
    // tunnels, which only the service may read.
    std::vector<std::string> serviceLines;
    // Without a tunnel, serviceLines stays empty and the export contains only the application's
    // lines. The wait for the service is the only suspension point.
    if (auto tunnel = self->model_.tunnel()) serviceLines = co_await tunnel->serviceDiagnostics();
    // The view may have been destroyed during the await, so it is fetched again from the QPointer
    // before any member is touched.
    MacSettingsView* view = self.data();
    if (!view) co_return;
    try {
        // On success the new path replaces any earlier export and the error is cleared. On failure
        // diagnosticExport_ is left unchanged.
        view->diagnosticExport_ = view->model_.diagnostics().export_(serviceLines);
        view->diagnosticError_.reset();
    } catch (const std::exception&) {
        // An earlier export stays offered above the error.
        view->diagnosticError_ = QStringLiteral("Couldn’t prepare diagnostics. Try again.");
    }
    view->refresh();
}

// The checks run in priority order: a pairing notice always wins, and a success message then hides
// everything after it. For example, with no pairing notice and showsSuccessMessage() true, a
// status error is not shown.
std::optional<QString> MacSettingsView::messageLine() const {
    if (model_.pairingNotice()) return ShellText::qt(*model_.pairingNotice());
    if (model_.showsSuccessMessage()) return std::nullopt;
    if (model_.statusError()) return ShellText::qt(*model_.statusError());
    if (model_.message()) return ShellText::qt(*model_.message());
    return std::nullopt;
}

void MacSettingsView::askToRemove(const PairedDevice& device) {
    // If a dialog is already open, only the target is replaced. The open dialog's answer then
    // applies to the most recently requested device.
    const bool open = removeTarget_.has_value();
    removeTarget_ = device;
    if (!open) confirmRemove(this);
}

void MacSettingsView::askToForget() {
    // A second request while the forget dialog is open is ignored.
    if (forget_) return;
    forget_ = true;
    confirmForget(this);
}

QCoro::Task<> MacSettingsView::confirmRemove(QPointer<MacSettingsView> self) {
    // The buttons are numbered in the order they are passed: 0 is Remove and 1 is Cancel.
    const int answer =
        co_await ShellDialog::ask(self, QStringLiteral("removeDeviceAlert"), QStringLiteral("Remove device?"),
                                  QStringLiteral("This device will lose VPN access."),
                                  ShellDialog::Button{QStringLiteral("Remove"), QMessageBox::DestructiveRole},
                                  ShellDialog::Button{QStringLiteral("Cancel"), QMessageBox::RejectRole}, 1);
    MacSettingsView* view = self.data();
    if (!view) co_return;
    // The target is copied and cleared before acting, so a later askToRemove opens a new dialog
    // instead of reusing this one.
    const auto target = view->removeTarget_;
    view->removeTarget_.reset();
    if (answer == 0 && target) view->model_.removeDevice(target->id, target->current);
}

QCoro::Task<> MacSettingsView::confirmForget(QPointer<MacSettingsView> self) {
    const int answer =
        co_await ShellDialog::ask(self, QStringLiteral("forgetDeviceAlert"), QStringLiteral("Forget this computer?"),
                                  QStringLiteral("Removes the key saved on this computer. Other devices keep access."),
                                  ShellDialog::Button{QStringLiteral("Forget"), QMessageBox::DestructiveRole},
                                  ShellDialog::Button{QStringLiteral("Cancel"), QMessageBox::RejectRole}, 1);
    MacSettingsView* view = self.data();
    if (!view) co_return;
    // The flag is cleared for either answer, which allows a new forget request afterwards.
    view->forget_ = false;
    if (answer != 0) co_return;
    // The sheet closes whether or not the model could forget the device.
    view->model_.forgetDevice();
    // self is checked again after forgetDevice(), so dismiss() runs only while the view still
    // exists.
    if (self) view->dismiss();
}

QCoro::Task<> MacSettingsView::tellSaveFailed(QPointer<MacSettingsView> self, QString text) {
    // There is a single OK button, and the answer is not used.
    co_await ShellDialog::ask(self, QStringLiteral("shareSaveFailedAlert"), text, QString(),
                              ShellDialog::Button{QStringLiteral("OK"), QMessageBox::AcceptRole}, std::nullopt, 0);
}

void MacSettingsView::presentPairingCode(const PairingWindowStatus& window) {
    // Any sheet that is already open is closed first, so at most one code sheet exists at a time.
    closePairingCode();
    presentedPairingCode_ = PairingCodePresentation{QUuid::createUuid(), window};
    // The sheet's content is built now, from this window and the configuration as they are.
    auto* sheet = new MacPairingCode(window, model_.configuration(), model_.clock(), this);
    // The sheet deletes itself when closed, which sets codeSheet_ back to null.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    const QUuid id = presentedPairingCode_->id;
    // The handler compares ids, so a finished signal from an earlier sheet can never clear a later
    // presentation.
    connect(sheet, &QDialog::finished, this, [this, id] {
        if (presentedPairingCode_ && presentedPairingCode_->id == id) presentedPairingCode_.reset();
    });
    codeSheet_ = sheet;
    // open() shows the sheet window-modally and returns at once; the result arrives through
    // finished.
    sheet->open();
}

void MacSettingsView::closePairingCode() {
    // The presentation is reset before close(), so this sheet's finished handler finds nothing to
    // clear.
    presentedPairingCode_.reset();
    if (codeSheet_) codeSheet_->close();
    codeSheet_ = nullptr;
}

void MacSettingsView::followPairingWindow() {
    const auto pageURL = pageURLOf(model_.pairingWindow());
    const auto state = stateOf(model_.pairingWindow());
    if (pageURL != seenPageURL_) {
        seenPageURL_ = pageURL;
        // This is the page URL of the sheet being shown, or nullopt when no sheet is shown or its
        // window had no URL.
        const auto shown = presentedPairingCode_ ? (presentedPairingCode_->window.pageURL
                                                        ? std::optional(presentedPairingCode_->window.pageURL->string())
                                                        : std::nullopt)
                                                 : std::nullopt;
        // A new URL closes the sheet only if it differs from the one shown. For example, with the
        // sheet showing A, a change to B closes it; a change back to A while the sheet still shows
        // A keeps it open.
        if (pageURL != shown) closePairingCode();
    }
    if (state != seenState_) {
        seenState_ = state;
        // Any change of state away from "open" closes the sheet, including the window disappearing
        // (nullopt).
        if (state != std::optional<std::string>("open")) closePairingCode();
    }
}

void MacSettingsView::refresh() {
    // This runs first, so a stale code sheet is closed before the rest of the view updates.
    followPairingWindow();

    shareDiagnostics_->setVisible(diagnosticExport_.has_value());
    // The share button is pointed at the current export path on every refresh, so it always offers
    // the newest file.
    if (diagnosticExport_) shareDiagnostics_->shareFile(QString::fromStdString(diagnosticExport_->string()));
    diagnosticErrorLabel_->setVisible(diagnosticError_.has_value());
    diagnosticErrorLabel_->setText(diagnosticError_.value_or(QString()));

    const bool paired = model_.isPaired();
    paired_->setVisible(paired);
    recoverSection_->setVisible(!paired);
    const auto& configuration = model_.configuration();
    // The account section needs both a configuration and an account id in it.
    const bool hasAccount = configuration && configuration->accountId;
    // Without an account id the section has no row, and so shows nothing.
    account_->setVisible(hasAccount);
    accountValue_->setText(hasAccount ? ShellText::qt(*configuration->accountId) : QString());

    // Visibility follows messageLine(), so an empty result hides the line instead of showing a
    // blank row.
    const auto line = messageLine();
    message_->setVisible(line.has_value());
    message_->setText(line.value_or(QString()));
}

}  // namespace kelvo
