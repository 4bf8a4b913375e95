#include "KelvoMac/shell/MacDashboardView.h"

#include <QApplication>
#include <QEasingCurve>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QShortcut>
#include <QSplitter>
#include <QToolButton>
#include <QVariantAnimation>

#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/shell/BrandPalette.h"
#include "KelvoMac/shell/MacDashboardDetail.h"
#include "KelvoMac/shell/MacDashboardState.h"
#include "KelvoMac/shell/MacLocationSidebar.h"
#include "KelvoMac/shell/ModelObserver.h"
#include "KelvoMac/shell/ShellDialog.h"
#include "KelvoMac/shell/ShellSymbol.h"

namespace kelvo {

namespace {
constexpr int kSidebarIdealWidth = 280;
constexpr int kSidebarMinimumWidth = 260;
constexpr int kAnimationMs = 280;
}  // namespace

MacDashboardView::MacDashboardView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("dashboard"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    split_ = new QSplitter(Qt::Horizontal, this);
    split_->setChildrenCollapsible(false);
    split_->setHandleWidth(1);
    sidebar_ = new MacLocationSidebar(split_);
    detail_ = new MacDashboardDetail(model.scheduler(), split_);
    split_->addWidget(sidebar_);
    split_->addWidget(detail_);
    split_->setStretchFactor(0, 0);
    split_->setStretchFactor(1, 1);
    split_->setSizes({kSidebarIdealWidth, 600});
    layout->addWidget(split_);

    toggle_ = new QToolButton(detail_);
    toggle_->setObjectName(QStringLiteral("locations"));
    toggle_->setAutoRaise(true);
    toggle_->setIconSize(QSize(18, 18));
    toggle_->setCursor(Qt::PointingHandCursor);
    detail_->setLeadingToolbarWidget(toggle_);
    connect(toggle_, &QToolButton::clicked, this, &MacDashboardView::toggleSidebar);
    // Control-Command-S there; Ctrl+Alt+S on Linux desktops, where Super belongs to the desktop.
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S), this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, &MacDashboardView::toggleSidebar);

    // One animation for the life of the view: a toggle stops it and starts it again.
    animation_ = new QVariantAnimation(this);
    animation_->setDuration(kAnimationMs);
    animation_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        // The sidebar's need for room comes and goes with it: a window too narrow for it grows as
        // it comes in, step by step, rather than at the end.
        sidebar_->setMinimumWidth(std::min(value.toInt(), kSidebarMinimumWidth));
        sidebar_->setMaximumWidth(value.toInt());
        split_->setSizes({value.toInt(), std::max(1, split_->width() - value.toInt())});
    });
    connect(animation_, &QVariantAnimation::finished, this, &MacDashboardView::settleSidebar);

    connect(sidebar_, &MacLocationSidebar::searchChanged, this, [this](const QString& text) { search_ = text; });
    connect(sidebar_, &MacLocationSidebar::regionChosen, this, [this](const QString& region) {
        for (const VPNLocation& location : model_.locations()) {
            if (location.region == region.toStdString()) {
                // The row shows as selected once the model has taken the choice.
                model_.selectRegion(location);
                return;
            }
        }
        // A region that is no longer in the list does nothing.
    });
    connect(sidebar_, &MacLocationSidebar::retryRequested, this, [this] { model_.loadLocations(true); });

    connect(detail_, &MacDashboardDetail::primaryActionRequested, this, [this] { model_.primaryAction(); });
    connect(detail_, &MacDashboardDetail::settingsRequested, this, [this] { model_.setShowSettings(true); });
    connect(detail_, &MacDashboardDetail::refreshRequested, this, [this] { model_.refreshStatus(); });
    connect(detail_, &MacDashboardDetail::cancelSwitchRequested, this, [this] {
        showCancelSwitchConfirmation_ = true;
        presentDialogs();
    });
    connect(detail_, &MacDashboardDetail::switchRequested, this, &MacDashboardView::prepareSwitch);

    observer_ = new ModelObserver([this] { refresh(); }, this);
    observer_->watch(&model_);
    observer_->watch(model_.backendUpdater());
    connect(&model_, &AppModel::tunnelChanged, this, [this] {
        if (model_.tunnel()) observer_->watch(model_.tunnel().get());
    });
    if (model_.tunnel()) observer_->watch(model_.tunnel().get());
    refresh();
}

void MacDashboardView::refresh() {
    sidebar_->setState(MacDashboardState::sidebar(model_));
    detail_->setState(MacDashboardState::detail(model_));
    const bool hidden = columnVisibility_ == ColumnVisibility::detailOnly;
    paintToggleIcon();
    toggle_->setAccessibleName(hidden ? QStringLiteral("Show Sidebar") : QStringLiteral("Hide Sidebar"));
    toggle_->setToolTip(hidden ? QStringLiteral("Show locations") : QStringLiteral("Hide locations"));
    presentDialogs();
}

void MacDashboardView::paintToggleIcon() {
    toggle_->setIcon(ShellSymbol::icon(QStringLiteral("sidebar.left"), BrandPalette::ink().resolved(*this), 18));
}

void MacDashboardView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) paintToggleIcon();
    QWidget::changeEvent(event);
}

void MacDashboardView::toggleSidebar() {
    const bool hide = columnVisibility_ != ColumnVisibility::detailOnly;
    columnVisibility_ = hide ? ColumnVisibility::detailOnly : ColumnVisibility::all;
    // Hidden, the sidebar takes no input and its search field ends any editing.
    sidebar_->setInteractive(!hide);
    // A toggle during the animation turns it around from where the sidebar is now.
    animation_->stop();
    const int from = sidebar_->isVisible() ? sidebar_->width() : 0;
    if (reduceMotion_ || !isVisible()) {
        settleSidebar();
    } else {
        sidebar_->setMinimumWidth(std::min(from, kSidebarMinimumWidth));
        sidebar_->setVisible(true);
        animation_->setStartValue(from);
        animation_->setEndValue(hide ? 0 : kSidebarIdealWidth);
        animation_->start();
    }
    refresh();
}

bool MacDashboardView::sidebarAnimating() const {
    return animation_->state() == QAbstractAnimation::Running;
}

void MacDashboardView::settleSidebar() {
    const bool hidden = columnVisibility_ == ColumnVisibility::detailOnly;
    sidebar_->setMinimumWidth(hidden ? 0 : kSidebarMinimumWidth);
    sidebar_->setMaximumWidth(340);
    sidebar_->setVisible(!hidden);
    if (!hidden) split_->setSizes({kSidebarIdealWidth, std::max(1, split_->width() - kSidebarIdealWidth)});
}

void MacDashboardView::prepareSwitch() {
    switchDestination_ = MacDashboardState::switchDestination(model_);
    presentDialogs();
}

void MacDashboardView::presentDialogs() {
    if (model_.showCancelConnectionConfirmation() && !cancelConnectionShown_) {
        cancelConnectionShown_ = true;
        askCancelConnection(this, lifetime_.guard());
    }
    if (model_.showDisconnectConfirmation() && !disconnectShown_) {
        disconnectShown_ = true;
        askDisconnect(this, lifetime_.guard());
    }
    if (showCancelSwitchConfirmation_ && !cancelSwitchShown_) {
        cancelSwitchShown_ = true;
        askCancelSwitch(this, lifetime_.guard());
    }
    if (switchDestination_ && !switchShown_) {
        switchShown_ = true;
        askSwitch(this, lifetime_.guard(), *switchDestination_);
    }
}

QCoro::Task<> MacDashboardView::askCancelConnection(MacDashboardView* self, Lifetime::Guard alive) {
    // The model outlives the window's views.
    AppModel* model = &self->model_;
    const int answer = co_await ShellDialog::ask(
        self->window(), QStringLiteral("cancelConnectionConfirmation"), QStringLiteral("Cancel connection?"),
        QStringLiteral("Are you sure you want to cancel this connection?"),
        ShellDialog::Button{QStringLiteral("Yes, cancel"), QMessageBox::DestructiveRole},
        ShellDialog::Button{QStringLiteral("Keep connecting"), QMessageBox::RejectRole}, 1);
    if (alive) self->cancelConnectionShown_ = false;
    model->setShowCancelConnectionConfirmation(false);
    if (answer == 0) co_await model->disconnect();
}

QCoro::Task<> MacDashboardView::askDisconnect(MacDashboardView* self, Lifetime::Guard alive) {
    AppModel* model = &self->model_;
    const int answer = co_await ShellDialog::ask(
        self->window(), QStringLiteral("disconnectConfirmation"), QStringLiteral("Disconnect VPN?"),
        QString::fromStdString(model->disconnectConfirmationText()),
        ShellDialog::Button{QStringLiteral("Disconnect"), QMessageBox::DestructiveRole},
        ShellDialog::Button{QStringLiteral("Stay connected"), QMessageBox::RejectRole}, 1);
    if (alive) self->disconnectShown_ = false;
    model->setShowDisconnectConfirmation(false);
    if (answer == 0) co_await model->disconnect();
}

QCoro::Task<> MacDashboardView::askCancelSwitch(MacDashboardView* self, Lifetime::Guard alive) {
    AppModel* model = &self->model_;
    const int answer = co_await ShellDialog::ask(
        self->window(), QStringLiteral("cancelSwitchConfirmation"), QStringLiteral("Cancel switch?"),
        QStringLiteral("Are you sure you want to cancel switching locations?"),
        ShellDialog::Button{QStringLiteral("Yes, cancel"), QMessageBox::DestructiveRole},
        ShellDialog::Button{QStringLiteral("Keep switching"), QMessageBox::RejectRole}, 1);
    if (alive) {
        self->cancelSwitchShown_ = false;
        self->showCancelSwitchConfirmation_ = false;
    }
    if (answer == 0) co_await model->cancelLocationSwitch();
}

QCoro::Task<> MacDashboardView::askSwitch(MacDashboardView* self, Lifetime::Guard alive, VPNLocation location) {
    AppModel* model = &self->model_;
    const int answer = co_await ShellDialog::ask(
        self->window(), QStringLiteral("switchConfirmation"),
        QStringLiteral("Switch to ") + QString::fromStdString(location.name) + QStringLiteral("?"),
        QStringLiteral("Stay connected while the new location gets ready."),
        ShellDialog::Button{QStringLiteral("Switch"), QMessageBox::AcceptRole},
        ShellDialog::Button{QStringLiteral("Cancel"), QMessageBox::RejectRole}, 0);
    if (alive) {
        self->switchShown_ = false;
        self->switchDestination_.reset();
    }
    // A selection that changed meanwhile cancels the switch silently.
    if (answer == 0 && model->selectedRegion() == location.region) co_await model->selectLocation();
}

}  // namespace kelvo
