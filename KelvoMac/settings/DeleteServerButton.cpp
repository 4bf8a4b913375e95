/*
 * Settings push button that deletes the current server after a confirmation. Its enabled state
 * follows the model's canStopServer, re-evaluated through a ModelObserver watching the model. A
 * press stores the session id and location name, and the asynchronous confirm() passes the stored
 * id to the model only if Delete was chosen and the button still exists.
 */
#include "KelvoMac/settings/DeleteServerButton.h"

#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/settings/SettingsFormSection.h"
#include "KelvoMac/shell/ModelObserver.h"
#include "KelvoMac/shell/ShellDialog.h"
#include "KelvoMac/shell/ShellText.h"

namespace kelvo {

DeleteServerButton::DeleteServerButton(AppModel& model, QWidget* parent)
    : QPushButton(QStringLiteral("Delete server"), parent), model_(model) {
    setObjectName(QStringLiteral("deleteServerButton"));
    SettingsFormSection::markDestructive(this);
    connect(this, &QPushButton::clicked, this, [this] { pressed(); });
    observer_ = new ModelObserver([this] { refresh(); }, this);
    observer_->watch(&model_);
    refresh();
}

QString DeleteServerButton::confirmationTitle(const QString& locationName) {
    return QStringLiteral("Delete server in %1?").arg(locationName);
}

void DeleteServerButton::pressed() {
    if (sessionToDelete_) return;  // the confirmation is already open
    locationName_ = ShellText::qt(model_.connectedLocationName());
    sessionToDelete_ = model_.session().sessionId;
    // With no session nothing is asked and sessionToDelete_ stays empty, so a later press can try
    // again.
    if (sessionToDelete_) confirm(this, confirmationTitle(locationName_));
}

// Static and holding a QPointer so the coroutine can outlive the button. After the dialog it
// touches the button only if it still exists.
QCoro::Task<> DeleteServerButton::confirm(QPointer<DeleteServerButton> self, QString title) {
    const int answer =
        co_await ShellDialog::ask(self, QStringLiteral("deleteServerAlert"), title,
                                  QStringLiteral("Removes the server and disk. Connect to rebuild."),
                                  ShellDialog::Button{QStringLiteral("Delete server"), QMessageBox::DestructiveRole},
                                  ShellDialog::Button{QStringLiteral("Cancel"), QMessageBox::RejectRole}, 1);
    DeleteServerButton* button = self.data();
    if (!button) co_return;
    const auto id = button->sessionToDelete_;
    // Cleared whatever the answer, so a later press opens a new confirmation. Answer 0 is the
    // first button passed to ask, "Delete server".
    button->sessionToDelete_.reset();
    if (answer == 0 && id) button->model_.deleteServerFromSettings(*id);
}

void DeleteServerButton::refresh() {
    setEnabled(model_.canStopServer());
}

}  // namespace kelvo
