// The application's delegate: links that the desktop or a second launch delivers are queued and
// handed to the model one by one, in order; a link from outside that the model reads as a pairing
// invitation is confirmed by the user first (it would replace this device's pairing). Quitting
// while a connection is active asks, disconnects, and quits only when nothing is active any more;
// a termination signal asks nothing and quits after a disconnect of bounded length.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <memory>

#include <qcoro/qcorotask.h>

#include "Platform/app/Lifetime.h"
#include "Platform/app/SleepScheduler.h"

class QWidget;

namespace kelvo {

class AppModel;

class MacAppDelegate : public QObject {
    Q_OBJECT
public:
    // A delivery of more links than this keeps only the first ones.
    static constexpr int kLinksPerDelivery = 4;

    explicit MacAppDelegate(QObject* parent = nullptr);

    // The window that dialogs belong to.
    void setDialogParent(QWidget* parent) { dialogParent_ = parent; }

    // Hands the model over; links that arrived before it are routed now.
    void attachModel(AppModel* model);
    AppModel* model() const { return model_; }

    // Links opened with the application (a desktop link handler or a second launch).
    void openURLs(const QStringList& urls);
    void routePendingSetupURLs();

    const QStringList& pendingSetupURLs() const { return pendingSetupURLs_; }
    bool routingSetup() const { return routingSetup_; }

    // The quit flow: terminates at once without an active connection; otherwise asks "Disconnect
    // and quit?", disconnects, and terminates only when nothing is active any more.
    void requestQuit();
    bool quitting() const { return quitting_; }

    // How long a termination signal's disconnect may take before the application ends anyway.
    static constexpr Clock::Duration kSignalDisconnectLimit = std::chrono::seconds(3);

    // The quit of a termination signal (a session manager's logout, Ctrl+C): nothing is asked; an
    // open quit question is closed, an active connection is disconnected within
    // kSignalDisconnectLimit, then the application ends. A second call ends it at once.
    void terminateFromSignal();
    bool terminating() const { return terminating_; }

Q_SIGNALS:
    // Bring the main window forward (a link arrived).
    void windowRequested();
    // The application may end now.
    void terminateApproved();
    // A second termination signal: the application ends without waiting for anything.
    void terminateImmediately();

private:
    static QCoro::Task<> route(MacAppDelegate* self, Lifetime::Guard alive);
    static QCoro::Task<> quitFlow(MacAppDelegate* self, Lifetime::Guard alive);
    static QCoro::Task<bool> confirmExternalPairing(MacAppDelegate* self, Lifetime::Guard alive);
    static QCoro::Task<> disconnectForSignal(MacAppDelegate* self, Lifetime::Guard alive);
    void finishSignalTermination();

    // The model outlives the delegate: the application makes it first and drops it last.
    AppModel* model_ = nullptr;
    QStringList pendingSetupURLs_;
    bool routingSetup_ = false;
    bool quitting_ = false;
    bool terminating_ = false;
    bool terminateSent_ = false;
    std::unique_ptr<ScopedTimer> signalDeadline_;
    QPointer<QWidget> dialogParent_;
    Lifetime lifetime_;
};

}  // namespace kelvo
