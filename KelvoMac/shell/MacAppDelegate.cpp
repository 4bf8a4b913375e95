#include "KelvoMac/shell/MacAppDelegate.h"

#include <QWidget>

#include <qcoro/qcorosignal.h>

#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/shell/ShellDialog.h"
#include "Platform/core/Bundle.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Log.h"

namespace kelvo {

MacAppDelegate::MacAppDelegate(QObject* parent) : QObject(parent) {}

void MacAppDelegate::attachModel(AppModel* model) {
    model_ = model;
    if (model) routePendingSetupURLs();
}

void MacAppDelegate::openURLs(const QStringList& urls) {
    // No test of the links here: the model judges each one.
    const qsizetype kept = std::min<qsizetype>(urls.size(), kLinksPerDelivery);
    for (qsizetype i = 0; i < kept; ++i) pendingSetupURLs_.push_back(urls[i]);
    // Counts only: links carry pairing secrets.
    const std::string identifier = Bundle::main().identifier();
    log::Logger(identifier.empty() ? "BrindleVPN" : identifier, "Links")
        .info("links delivered: " + std::to_string(urls.size()) + ", queued: " + std::to_string(kept));
    Q_EMIT windowRequested();
    routePendingSetupURLs();
}

void MacAppDelegate::routePendingSetupURLs() {
    if (!model_ || routingSetup_ || pendingSetupURLs_.empty()) return;
    routingSetup_ = true;
    route(this, lifetime_.guard());
}

QCoro::Task<> MacAppDelegate::route(MacAppDelegate* self, Lifetime::Guard alive) {
    // Links are handled one by one, in order; links that arrive meanwhile join the queue.
    while (alive && self->model_ != nullptr && !self->pendingSetupURLs_.isEmpty()) {
        AppModel* model = self->model_;
        const QString link = self->pendingSetupURLs_.takeFirst();
        // A link from another program must not silently replace this device's pairing. The model
        // asks at the point where its own reading of the text has chosen pairing, so no spelling
        // of a link can pass as something else here and be enrolled there.
        auto confirm = [self, alive] { return confirmExternalPairing(self, alive); };
        std::optional<std::string> failure;
        try {
            co_await model->redeemSetupLink(link.toStdString(), confirm);
        } catch (const CancellationError&) {
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (!alive) co_return;
        if (failure) model->setSetupLinkError(failure);
    }
    if (alive) self->routingSetup_ = false;
}

QCoro::Task<bool> MacAppDelegate::confirmExternalPairing(MacAppDelegate* self, Lifetime::Guard alive) {
    if (!alive) co_return false;
    QString message = QStringLiteral(
        "Another app asked Brindle VPN to pair this computer with a VPN installation. Continue only if you opened "
        "this link yourself.");
    if (self->model_ != nullptr && self->model_->isPaired()) {
        message += QStringLiteral(" Pairing replaces this computer’s current pairing.");
    }
    QWidget* parent = self->dialogParent_.data();
    const int answer = co_await ShellDialog::ask(
        parent, QStringLiteral("confirmPairingLink"), QStringLiteral("Open this pairing link?"), message,
        ShellDialog::Button{QStringLiteral("Pair"), QMessageBox::AcceptRole},
        ShellDialog::Button{QStringLiteral("Cancel"), QMessageBox::RejectRole}, 1);
    co_return alive&& answer == 0;
}

void MacAppDelegate::requestQuit() {
    if (quitting_ || terminating_) return;
    if (model_ == nullptr || !model_->hasActiveConnection()) {
        Q_EMIT terminateApproved();
        return;
    }
    quitting_ = true;
    quitFlow(this, lifetime_.guard());
}

QCoro::Task<> MacAppDelegate::quitFlow(MacAppDelegate* self, Lifetime::Guard alive) {
    const int answer = co_await ShellDialog::ask(
        nullptr, QStringLiteral("disconnectAndQuit"), QStringLiteral("Disconnect and quit?"), QString(),
        ShellDialog::Button{QStringLiteral("Disconnect && Quit"), QMessageBox::AcceptRole},
        ShellDialog::Button{QStringLiteral("Cancel"), QMessageBox::RejectRole}, 0);
    if (!alive) co_return;
    if (answer != 0) {
        self->quitting_ = false;
        co_return;
    }
    // The application stays until the disconnect has finished.
    AppModel* model = self->model_;
    co_await model->disconnect();
    if (!alive) co_return;
    if (model->hasActiveConnection()) {
        const std::string reason =
            model->statusError().value_or(model->message().value_or("Try again before quitting."));
        co_await ShellDialog::ask(nullptr, QStringLiteral("couldNotDisconnect"), QStringLiteral("Couldn’t disconnect"),
                                  QString::fromStdString(reason),
                                  ShellDialog::Button{QStringLiteral("OK"), QMessageBox::AcceptRole}, std::nullopt, 0);
        if (alive) self->quitting_ = false;
        co_return;
    }
    self->quitting_ = false;
    Q_EMIT self->terminateApproved();
}

void MacAppDelegate::terminateFromSignal() {
    if (terminating_) {
        Q_EMIT terminateImmediately();
        return;
    }
    terminating_ = true;
    // A quit question on screen is answered "no": the signal decides, and its own flow ends.
    if (QMessageBox* question = ShellDialog::find(QStringLiteral("disconnectAndQuit"))) question->reject();
    if (model_ == nullptr || !model_->hasActiveConnection()) {
        finishSignalTermination();
        return;
    }
    signalDeadline_ = std::make_unique<ScopedTimer>(model_->scheduler());
    signalDeadline_->start(kSignalDisconnectLimit, [this] { finishSignalTermination(); });
    disconnectForSignal(this, lifetime_.guard());
}

QCoro::Task<> MacAppDelegate::disconnectForSignal(MacAppDelegate* self, Lifetime::Guard alive) {
    AppModel* model = self->model_;
    // A disconnect that is under way already (the quit flow's) is awaited, not started twice.
    if (model->disconnecting()) {
        co_await qCoro(model, &AppModel::disconnectingChanged);
    } else {
        co_await model->disconnect();
    }
    if (alive) self->finishSignalTermination();
}

void MacAppDelegate::finishSignalTermination() {
    if (terminateSent_) return;
    terminateSent_ = true;
    if (signalDeadline_) signalDeadline_->stop();
    Q_EMIT terminateApproved();
}

}  // namespace kelvo
