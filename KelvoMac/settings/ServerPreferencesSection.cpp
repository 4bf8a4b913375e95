/*
 * Builds the server-settings part of Settings: a Connection section with the fast-connection
 * toggle, either an automatic-shutdown picker or an "Off" row, a saving row and an error row with
 * Retry, followed by a stop-server section. Every edit passes through commit(). commit() either
 * saves directly or, when the change can raise costs, stores the request in pending_ and asks for
 * confirmation in a coroutine. refresh() rebuilds every control from the model on each model
 * change, so the controls always show the model's saved values rather than what was clicked.
 * confirmCost_ and confirmStop_ each keep their dialog to a single instance.
 */
#include "KelvoMac/settings/ServerPreferencesSection.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/settings/SettingsFormSection.h"
#include "KelvoMac/shell/BrandPalette.h"
#include "KelvoMac/shell/ModelObserver.h"
#include "KelvoMac/shell/ShellDialog.h"
#include "KelvoMac/shell/ShellText.h"

namespace kelvo {

namespace {
// This footer is shown while fast connection is on, and the one below while it is off. The two
// kCost texts are used by askCost, chosen by the `fast` flag.
const QString kFooterFast = QStringLiteral(
    "Fast connection keeps your server on until you stop it. About US$10.30/month running 24/7 in Oregon, including "
    "disk. Data and tax extra. Applies next session.");
const QString kFooterLimited = QStringLiteral(
    "Your server stops after everyone disconnects or the time limit is reached. Fast connection keeps it running for "
    "faster reconnects. Applies next session.");
const QString kCostFast = QStringLiteral(
    "Automatic shutdown will be off. Your server stays running until you stop it manually. About US$10.30/month "
    "running 24/7 in Oregon, including disk. Prices vary by location; data and tax are extra.");
const QString kCostLimit = QStringLiteral("A longer time limit can increase AWS costs. Changes apply next session.");

// One hour is singular and every other count is plural; for example, 8 gives "8 hours".
QString hoursLabel(std::int64_t hours) {
    return hours == 1 ? QStringLiteral("1 hour") : QStringLiteral("%1 hours").arg(hours);
}
}  // namespace

ServerPreferencesSection::ServerPreferencesSection(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(18);

    connection_ = new SettingsFormSection(QStringLiteral("Connection"), this);
    connection_->setObjectName(QStringLiteral("connectionSection"));
    // toggleRow returns the row and writes the checkbox to fastConnection_.
    connection_->addRow(SettingsFormSection::toggleRow(QStringLiteral("Fast connection"), nullptr, &fastConnection_));
    fastConnection_->setObjectName(QStringLiteral("fastConnectionToggle"));
    // The toggle only asks: the model's value is shown again at once, until the backend answers.
    connect(fastConnection_, &QCheckBox::clicked, this, [this](bool on) {
        // Turning fast connection on asks for (true, 0), meaning no shutdown limit; turning it off
        // asks for (false, 8), meaning an 8-hour limit. The refresh() that follows puts the
        // checkbox back to the model's value until the save takes effect.
        commit(on, on ? 0 : 8);
        refresh();
    });

    pickerRow_ = new QWidget;
    auto* pickerLayout = new QHBoxLayout(pickerRow_);
    pickerLayout->setContentsMargins(0, 0, 0, 0);
    auto* pickerTitle = new QLabel(QStringLiteral("Automatic shutdown"), pickerRow_);
    picker_ = new QComboBox(pickerRow_);
    picker_->setObjectName(QStringLiteral("automaticShutdownPicker"));
    picker_->setAccessibleName(QStringLiteral("Automatic shutdown"));
    pickerTitle->setBuddy(picker_);
    pickerLayout->addWidget(pickerTitle);
    pickerLayout->addStretch(1);
    pickerLayout->addWidget(picker_);
    connection_->addRow(pickerRow_);
    // activated is emitted only for a choice the user makes, not for the setCurrentIndex calls
    // inside refresh(), so rebuilding the list never commits anything.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        const auto hours = picker_->itemData(index).toLongLong();
        commit(false, hours);
        refresh();
    });

    // This row only displays "Off"; refresh() shows it in place of the picker when there is no
    // limit and fast connection is on.
    shutdownOff_ =
        SettingsFormSection::labeledRow(QStringLiteral("Automatic shutdown"), QStringLiteral("Off"), nullptr);
    shutdownOff_->setObjectName(QStringLiteral("automaticShutdownOff"));
    connection_->addRow(shutdownOff_);

    saving_ = new QWidget;
    saving_->setObjectName(QStringLiteral("savingRow"));
    auto* savingLayout = new QHBoxLayout(saving_);
    savingLayout->setContentsMargins(0, 0, 0, 0);
    auto* savingBar = new QProgressBar(saving_);
    // A range of 0 to 0 turns the bar into an indeterminate busy indicator.
    savingBar->setRange(0, 0);
    savingBar->setTextVisible(false);
    savingBar->setFixedSize(40, 6);
    savingLayout->addWidget(savingBar);
    savingLayout->addWidget(new QLabel(QStringLiteral("Saving…"), saving_));
    savingLayout->addStretch(1);
    connection_->addRow(saving_);

    errorRow_ = new QWidget;
    auto* errorLayout = new QHBoxLayout(errorRow_);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    error_ = SettingsFormSection::footnote(QString(), errorRow_);
    error_->setObjectName(QStringLiteral("serverPreferencesError"));
    ShellText::setColor(error_, BrandPalette::caution());
    retry_ = new QPushButton(QStringLiteral("Retry"), errorRow_);
    retry_->setObjectName(QStringLiteral("serverPreferencesRetry"));
    errorLayout->addWidget(error_, 1);
    errorLayout->addWidget(retry_);
    connection_->addRow(errorRow_);
    // Retry reloads the settings from the backend instead of repeating the failed save.
    connect(retry_, &QPushButton::clicked, this, [this] { model_.loadServerPreferences(); });
    layout->addWidget(connection_);

    stop_ = new SettingsFormSection(QString(), this);
    stop_->setObjectName(QStringLiteral("stopServerSection"));
    stopButton_ = new QPushButton(QStringLiteral("Stop server"));
    stopButton_->setObjectName(QStringLiteral("stopServerButton"));
    SettingsFormSection::markDestructive(stopButton_);
    stop_->addRow(stopButton_);
    connect(stopButton_, &QPushButton::clicked, this, [this] {
        // A click while the stop dialog is open is ignored.
        if (confirmStop_) return;
        confirmStop_ = true;
        askStop(this);
    });
    layout->addWidget(stop_);

    observer_ = new ModelObserver([this] { refresh(); }, this);
    observer_->watch(&model_);
    refresh();
}

void ServerPreferencesSection::showEvent(QShowEvent* event) {
    // Spontaneous shows from the window system do not trigger a reload.
    QWidget::showEvent(event);
    // Read the backend's settings each time the section comes on screen.
    if (!event->spontaneous()) model_.loadServerPreferences();
}

// `c` holds the current settings, while `f` and `h` are the requested values. Starting from {off,
// 8}: (false, 12) raises the limit and needs confirmation, (false, 4) does not, and (true, 0) does
// through the first rule. Moving from no limit (0) to 4 hours is never treated as a raise.
bool ServerPreferencesSection::needsConfirmation(const ServerPreferences& c, bool f, std::int64_t h) {
    if (f && !c.fastConnection) return true;                                 // fast connection goes on
    if (h == 0 && c.shutdownHours != 0) return true;                         // the limit is removed
    if (h != 0 && c.shutdownHours != 0 && c.shutdownHours < h) return true;  // the limit is raised
    return false;
}

void ServerPreferencesSection::commit(bool fastConnection, std::int64_t shutdownHours) {
    // Changes that can add cost wait for the user; all other changes are saved at once.
    if (needsConfirmation(model_.serverPreferences(), fastConnection, shutdownHours)) {
        // A request made while the dialog is open replaces pending_, and the confirmation then
        // saves the newest one. The dialog's text still comes from the first request.
        pending_ = ServerPreferences{fastConnection, shutdownHours};
        if (!confirmCost_) {
            confirmCost_ = true;
            askCost(this, fastConnection);
        }
        return;
    }
    model_.saveServerPreferences(fastConnection, shutdownHours);
}

QCoro::Task<> ServerPreferencesSection::askCost(QPointer<ServerPreferencesSection> self, bool fast) {
    // The buttons are numbered in the order they are passed: 0 is Cancel and 1 is Confirm.
    const int answer = co_await ShellDialog::ask(
        self, QStringLiteral("keepServerRunningAlert"), QStringLiteral("Keep your server running?"),
        fast ? kCostFast : kCostLimit, ShellDialog::Button{QStringLiteral("Cancel"), QMessageBox::RejectRole},
        ShellDialog::Button{QStringLiteral("Confirm"), QMessageBox::AcceptRole}, 1);
    ServerPreferencesSection* section = self.data();
    if (!section) co_return;
    section->confirmCost_ = false;
    // The pending request is copied and cleared before saving, so a later commit starts again from
    // nothing.
    const auto pending = section->pending_;
    section->pending_.reset();
    if (answer == 1 && pending) section->model_.saveServerPreferences(pending->fastConnection, pending->shutdownHours);
}

QCoro::Task<> ServerPreferencesSection::askStop(QPointer<ServerPreferencesSection> self) {
    // The buttons are numbered in the order they are passed: 0 is Cancel and 1 is Stop server.
    const int answer =
        co_await ShellDialog::ask(self, QStringLiteral("stopServerAlert"), QStringLiteral("Stop your server?"),
                                  QStringLiteral("Your next connection will need to start it again."),
                                  ShellDialog::Button{QStringLiteral("Cancel"), QMessageBox::RejectRole},
                                  ShellDialog::Button{QStringLiteral("Stop server"), QMessageBox::DestructiveRole}, 0);
    ServerPreferencesSection* section = self.data();
    if (!section) co_return;
    section->confirmStop_ = false;
    if (answer == 1) section->model_.stopServerFromSettings();
}

void ServerPreferencesSection::refresh() {
    const ServerPreferences& preferences = model_.serverPreferences();
    // The controls stay disabled until the settings have loaded and while a save is in progress.
    const bool enabled = model_.serverPreferencesLoaded() && !model_.savingServerPreferences();

    fastConnection_->setChecked(preferences.fastConnection);
    fastConnection_->setEnabled(enabled);

    // With no limit and fast connection on, the picker gives way to the "Off" row.
    const bool off = preferences.fastConnection && preferences.shutdownHours == 0;
    shutdownOff_->setVisible(off);
    pickerRow_->setVisible(!off);
    // The list is rebuilt on every refresh from kShutdownChoices.
    picker_->clear();
    for (const auto hours : kShutdownChoices)
        picker_->addItem(hoursLabel(hours), QVariant::fromValue<qlonglong>(hours));
    // With no stored limit, an extra entry holding 0 is added so that findData below finds a
    // match.
    if (preferences.shutdownHours == 0)
        picker_->addItem(QStringLiteral("Choose a time"), QVariant::fromValue<qlonglong>(0));
    // A stored limit that is none of the choices selects no entry.
    picker_->setCurrentIndex(picker_->findData(QVariant::fromValue<qlonglong>(preferences.shutdownHours)));
    // An index of -1 from findData leaves the picker with no selection.
    picker_->setEnabled(enabled);

    saving_->setVisible(model_.savingServerPreferences());
    const auto& failure = model_.serverPreferencesError();
    errorRow_->setVisible(failure.has_value());
    error_->setText(ShellText::qt(failure));
    // The footer follows the saved fast-connection value, not the checkbox.
    connection_->setFooter(preferences.fastConnection ? kFooterFast : kFooterLimited);

    const auto& session = model_.session();
    // Stop server is offered only while the session is meant to be on and kept running. A
    // keepRunning value that is not set counts as false.
    stop_->setVisible(session.desired == "on" && session.keepRunning.value_or(false));
}

}  // namespace kelvo
