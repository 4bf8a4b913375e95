// The recovery screen: the main window's whole content while a recovery is active. It renders the
// observable state of the one AWSRecovery, offers the actions that fit that state and starts the
// matching recovery operation; it decides nothing itself. Once access has been restored it awaits
// `finished` and then lets the recovery close itself.
//
// Its only state of its own is whether the "Forget this sign-in?" confirmation is open.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include <qcoro/qcorotask.h>

#include "Platform/app/CancellationToken.h"

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace kelvo {

class AWSRecovery;
class SetupPage;
struct RecoveryTarget;

class AWSRecoveryView : public QWidget {
    Q_OBJECT
public:
    // Awaited once after access has been restored (the root view's restores the deployment).
    using Finished = std::function<QCoro::Task<>()>;

    AWSRecoveryView(AWSRecovery* recovery, Finished finished, QWidget* parent = nullptr);
    ~AWSRecoveryView() override;

    // Whether the forget confirmation is open.
    bool discard() const { return discard_; }

    // Redraws from the recovery's state (also done on every change).
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The main area: the spinner, the update offer, Resume, the installations or Try again.
    QWidget* makeMainArea(QWidget* parent);
    QPushButton* addButton(QVBoxLayout* layout, const QString& title, bool primary, QWidget* parent);
    void startChoose(const RecoveryTarget& target);
    void startUpdate(const RecoveryTarget& target);
    void startRestore();
    void startDiscover();
    void openForgetConfirmation();
    void restartCompletion();
    void restyle();
    static QCoro::Task<> confirmForget(QPointer<AWSRecoveryView> view, QPointer<AWSRecovery> recovery);
    static QCoro::Task<> runCompletion(QPointer<AWSRecovery> recovery, Finished finished, CancellationToken token);

    QPointer<AWSRecovery> recovery_;
    Finished finished_;
    bool discard_ = false;
    // The running completion task's token: cancelled when `complete` changes or the screen hides.
    CancellationToken completion_;

    QWidget* opening_;
    QWidget* frame_;
    QToolButton* back_;
    SetupPage* page_;
    QLabel* mark_;
    QLabel* title_;
    QLabel* account_;
    QWidget* mainArea_ = nullptr;
    QString mainAreaKey_;
    QLabel* error_;
    QPushButton* forget_;
};

}  // namespace kelvo
