// The setup screen that the main window shows while an installation record exists, and the small
// views it is made of, which other setup screens reuse: the page frame SetupPage on its
// background SetupCanvas, the primary-button look SetupPrimaryAction, the introduction, the AWS
// sign-in choice and the bottom offer to create an AWS account.
//
// The screen decides nothing about the installation: it shows the installer's observable state
// and starts the installer's operations from its buttons; its only state of its own is whether
// the start-over confirmation is open.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "KelvoMac/installer/NativeInstallProgress.h"
#include "KelvoMac/shell/MacCanvas.h"
#include "Platform/app/CancellationToken.h"

class QAbstractButton;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace kelvo {

class NativeInstaller;

// The window background of setup screens: the main window's canvas under every edge.
class SetupCanvas : public MacCanvas {
    Q_OBJECT
public:
    explicit SetupCanvas(QWidget* parent = nullptr);
};

// One setup page: its content in a centred column (at most 480 wide, 28 of padding, 24 between
// elements) that scrolls when taller than the window and sits in the middle when shorter; an
// optional view inset at the bottom edge, outside the scrolling content.
class SetupPage : public SetupCanvas {
    Q_OBJECT
public:
    explicit SetupPage(QWidget* parent = nullptr);
    // The column's layout: add the page's elements to it.
    QVBoxLayout* content() const { return content_; }
    // Shows this view at the bottom edge (nullptr: nothing).
    void setBottomInset(QWidget* inset);
    QScrollArea* scrollArea() const { return scroll_; }

private:
    QScrollArea* scroll_;
    QVBoxLayout* content_;
    QVBoxLayout* outer_;
    QPointer<QWidget> inset_;
};

// The pages' indeterminate activity bar, 64 × 6, named "In progress" for accessibility.
QProgressBar* makeSetupActivityIndicator(const QString& name, QWidget* parent);

// The page's primary button: the main window's primary-action look at the large size.
class SetupPrimaryAction {
public:
    static void apply(QAbstractButton* button);
};

// The wordmark and "Set up your private VPN in your own AWS account."
class AWSDeploymentIntroduction : public QWidget {
    Q_OBJECT
public:
    explicit AWSDeploymentIntroduction(QWidget* parent = nullptr);
};

// "Sign in with AWS": chooses to sign in to an existing account.
class AWSAccountChoice : public QWidget {
    Q_OBJECT
public:
    AWSAccountChoice(std::function<void(bool createAccount)> choose, QWidget* parent = nullptr);
};

// "Don’t have an AWS account?" with "Create New Account".
class AWSCreateAccountFooter : public QWidget {
    Q_OBJECT
public:
    AWSCreateAccountFooter(std::function<void()> createAccount, QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    void restyle();
    QLabel* question_;
    QPushButton* button_;
};

// The step line and step number of a timeline step ("Creating your VPN resources.", 2).
QString setupStepLine(NativeInstallProgress progress);
int setupStepNumber(NativeInstallProgress progress);

class NativeInstallView : public QWidget {
    Q_OBJECT
public:
    // Awaited after an operation started here ends with the installation complete.
    using Finished = std::function<QCoro::Task<>()>;

    NativeInstallView(NativeInstaller* installer, Finished finished, QWidget* parent = nullptr);
    ~NativeInstallView() override;

    bool confirmRestart() const { return confirmRestart_; }

    // Redraws from the installer's state (also done on every change).
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void startRun(std::optional<bool> accountChoice);
    void useDifferentLink();
    void restyle();
    static QCoro::Task<> runAction(QPointer<NativeInstaller> installer, std::optional<bool> accountChoice,
                                   Finished finished, bool resumeOnly, CancellationToken token);
    static QCoro::Task<> confirm(QPointer<NativeInstallView> view, QPointer<NativeInstaller> installer);

    QPointer<NativeInstaller> installer_;
    Finished finished_;
    bool confirmRestart_ = false;
    // The screen's own task (the resume when shown): cancelled when the screen goes away.
    CancellationToken screenToken_;

    SetupPage* page_;
    AWSDeploymentIntroduction* introduction_;
    QWidget* heading_;
    QLabel* title_;
    QLabel* account_;
    QLabel* signInWait_;
    QWidget* progressBlock_;
    QLabel* stepHeader_;
    QLabel* stepLine_;
    QLabel* duration_;
    QProgressBar* activity_;
    QLabel* error_;
    AWSAccountChoice* choice_;
    QPushButton* primary_;
    QPushButton* startOver_;
    AWSCreateAccountFooter* footer_;
};

}  // namespace kelvo
