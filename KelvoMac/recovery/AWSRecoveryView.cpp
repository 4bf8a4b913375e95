/*
 * Shows a recovery as a screen: a spinner page once access is restored, otherwise a page with a
 * back button, brand mark, title, account, error, a main area of actions and a Forget sign-in
 * link. Each state signal of the recovery calls refresh, which updates the labels and rebuilds the
 * main area only when the actions it offers change. Buttons start the recovery's coroutines
 * without awaiting them. When the recovery becomes complete, a queued completion task awaits the
 * finished callback and then dismisses the recovery, while hiding the screen cancels that task and
 * rejects an open forget confirmation.
 */
#include "KelvoMac/recovery/AWSRecoveryView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "KelvoMac/installer/NativeInstallView.h"
#include "KelvoMac/recovery/AWSRecovery.h"
#include "KelvoMac/shell/BrandImages.h"
#include "KelvoMac/shell/BrandPalette.h"
#include "KelvoMac/shell/MacActionStyle.h"
#include "KelvoMac/shell/ShellDialog.h"
#include "KelvoMac/shell/ShellSymbol.h"
#include "KelvoMac/shell/ShellText.h"
#include "KelvoMac/shell/WidgetColors.h"

namespace kelvo {

namespace {

// Text colour of the Forget sign-in link, set on its text palette roles.
const QColor kDestructive(0xC6, 0x28, 0x28);

// Plain text, so account names and error messages with markup characters are shown literally;
// centred and wrapped.
QLabel* textLabel(const QString& name, TextStyle style, QWidget* parent, QFont::Weight weight = QFont::Normal) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setFont(ShellText::font(style, weight));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

// Width in pixels of every wrapped area line and of the error label.
constexpr int kLineWidth = 400;

// A wrapped text of the page gets a width of its own and at least the height of all its lines:
// the centred page column sizes it by its hint, which assumes fewer, wider lines.
void setWrappedText(QLabel* label, const QString& text) {
    label->setText(text);
    label->setFixedWidth(kLineWidth);
    // An empty error reserves no height.
    label->setMinimumHeight(text.isEmpty() ? 0 : label->heightForWidth(kLineWidth));
}

QLabel* areaLine(const QString& name, const QString& text, TextStyle style, QWidget* parent) {
    auto* label = textLabel(name, style, parent);
    setWrappedText(label, text);
    return label;
}

}  // namespace

// The layout holds two alternatives, the opening spinner and the page frame, and refresh keeps
// exactly one visible. The recovery is held through a guarded pointer, and each action checks it
// because the recovery may be destroyed before the view.
AWSRecoveryView::AWSRecoveryView(AWSRecovery* recovery, Finished finished, QWidget* parent)
    : QWidget(parent), recovery_(recovery), finished_(std::move(finished)) {
    setObjectName(QStringLiteral("awsRecoveryView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // After access has been restored: only the spinner, without toolbar or page.
    opening_ = new SetupCanvas(this);
    opening_->setObjectName(QStringLiteral("recoveryOpening"));
    auto* openingLayout = new QVBoxLayout(opening_);
    openingLayout->setSpacing(12);
    openingLayout->addStretch(1);
    openingLayout->addWidget(makeSetupActivityIndicator(QStringLiteral("recoveryOpeningActivity"), opening_), 0,
                             Qt::AlignHCenter);
    auto* openingText = textLabel(QStringLiteral("recoveryOpeningText"), TextStyle::body, opening_);
    openingText->setText(QStringLiteral("Opening your VPN…"));
    openingLayout->addWidget(openingText);
    openingLayout->addStretch(1);
    layout->addWidget(opening_);

    frame_ = new QWidget(this);
    frame_->setObjectName(QStringLiteral("recoveryFrame"));
    auto* frameLayout = new QVBoxLayout(frame_);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    frameLayout->setSpacing(0);
    page_ = new SetupPage(frame_);
    frameLayout->addWidget(page_);
    layout->addWidget(frame_);

    // The toolbar's one item, at the leading edge above the page's column.
    auto* toolbar = new QWidget(page_);
    toolbar->setObjectName(QStringLiteral("recoveryToolbar"));
    auto* toolbarLayout = new QHBoxLayout(toolbar);
    toolbarLayout->setContentsMargins(12, 8, 12, 0);
    back_ = new QToolButton(toolbar);
    back_->setObjectName(QStringLiteral("backRecoveryButton"));
    back_->setText(QStringLiteral("Back"));
    back_->setToolTip(QStringLiteral("Back"));
    back_->setAccessibleName(QStringLiteral("Back"));
    back_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    back_->setAutoRaise(true);
    back_->setIconSize(QSize(18, 18));
    // Escape triggers Back, which the recovery ignores while busy.
    back_->setShortcut(QKeySequence(Qt::Key_Escape));
    toolbarLayout->addWidget(back_);
    toolbarLayout->addStretch(1);
    // The toolbar is placed in the page's outer layout above its column; if that layout is not a
    // QVBoxLayout, the toolbar stays outside any layout.
    if (auto* outer = qobject_cast<QVBoxLayout*>(page_->layout())) outer->insertWidget(0, toolbar);

    auto* content = page_->content();
    QWidget* column = content->parentWidget();
    mark_ = new QLabel(column);
    mark_->setObjectName(QStringLiteral("BrandMark"));
    mark_->setFixedSize(80, 80);
    content->addWidget(mark_, 0, Qt::AlignHCenter);
    title_ = textLabel(QStringLiteral("recoveryTitle"), TextStyle::title, column, QFont::Bold);
    content->addWidget(title_);
    account_ = textLabel(QStringLiteral("recoveryAccount"), TextStyle::body, column);
    content->addWidget(account_);
    error_ = textLabel(QStringLiteral("recoveryError"), TextStyle::footnote, column);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    content->addWidget(error_);
    forget_ = new QPushButton(QStringLiteral("Forget sign-in"), column);
    forget_->setObjectName(QStringLiteral("recoveryForgetSignIn"));
    forget_->setProperty("role", QStringLiteral("destructive"));
    forget_->setFlat(true);
    forget_->setCursor(Qt::PointingHandCursor);
    forget_->setFont(ShellText::font(TextStyle::footnote));
    forget_->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 4px 4px; }"));
    content->addWidget(forget_, 0, Qt::AlignHCenter);

    connect(back_, &QToolButton::clicked, this, [this] {
        if (AWSRecovery* model = recovery_.data()) model->close();
    });
    connect(forget_, &QPushButton::clicked, this, &AWSRecoveryView::openForgetConfirmation);
    if (recovery_) {
        // Every state signal refreshes the screen; only completeChanged also restarts the
        // completion task.
        for (auto signal : {&AWSRecovery::recordChanged, &AWSRecovery::activeChanged, &AWSRecovery::busyChanged,
                            &AWSRecovery::titleChanged, &AWSRecovery::errorChanged, &AWSRecovery::targetsChanged}) {
            connect(recovery_, signal, this, &AWSRecoveryView::refresh);
        }
        connect(recovery_, &AWSRecovery::completeChanged, this, [this] {
            refresh();
            restartCompletion();
        });
    }
    ShellText::setColor(title_, BrandPalette::ink());
    for (QLabel* label : {account_, error_}) ShellText::setColor(label, BrandPalette::secondaryInk());
    ShellText::setColor(openingText, BrandPalette::ink());
    WidgetColors::set(forget_, {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}, BrandColor(kDestructive));
    restyle();
    refresh();
}

// Cancels a completion task still awaiting the finished callback, so it does not dismiss the
// recovery after the view is gone.
AWSRecoveryView::~AWSRecoveryView() {
    completion_.cancel();
}

// When complete, only the spinner shows and nothing else is updated.
void AWSRecoveryView::refresh() {
    AWSRecovery* model = recovery_.data();
    if (!model) return;
    const bool complete = model->complete();
    opening_->setVisible(complete);
    frame_->setVisible(!complete);
    if (complete) return;

    const bool busy = model->busy();
    const auto& record = model->record();
    // While a step runs, the recovery's own title, such as update progress text, replaces the
    // update prompt.
    title_->setText(model->needsUpdate() && !busy ? QStringLiteral("Update your VPN") : ShellText::qt(model->title()));
    const bool hasAccount = record && record->account;
    account_->setVisible(hasAccount);
    account_->setText(hasAccount ? ShellText::qt(*record->account) : QString());
    error_->setVisible(model->error().has_value());
    setWrappedText(error_, ShellText::qt(model->error()));
    // Signing out and starting over is offered whenever a recovery is stored and no step runs.
    forget_->setVisible(model->canForgetSignIn());
    back_->setEnabled(!busy);

    // The main area is rebuilt only when what it offers changes, so a button is never deleted
    // while its own click is delivered.
    QString key = QStringLiteral("%1|%2|%3|").arg(busy).arg(model->needsUpdate()).arg(model->targets().size());
    if (record && record->target)
        key += ShellText::qt(record->target->name) + ShellText::qt(record->target->recoveryProtocolVersion);
    for (const auto& target : model->targets())
        key += QStringLiteral("|") + ShellText::qt(target.name) + ShellText::qt(target.recoveryProtocolVersion);
    if (mainArea_ && key == mainAreaKey_) return;
    mainAreaKey_ = key;
    auto* content = page_->content();
    // A first area goes just below the account label, and a rebuilt one takes its predecessor's
    // slot.
    int index = content->indexOf(account_) + 1;
    if (mainArea_) {
        index = content->indexOf(mainArea_);
        content->removeWidget(mainArea_);
        mainArea_->hide();
        // deleteLater rather than delete, because the old area may hold the button whose click is
        // being delivered.
        mainArea_->deleteLater();
    }
    mainArea_ = makeMainArea(content->parentWidget());
    content->insertWidget(index, mainArea_);
    mainArea_->show();
    restyle();
}

// Picks one set of actions, first match wins: a spinner while busy, update buttons when an update
// is needed, Resume when a target is chosen, one entry per discovered target, and otherwise Try
// again. Example: no chosen target and two targets, A with recovery support and B without, gives a
// primary "A" button, then a secondary "Update and restore B" with its footnote.
QWidget* AWSRecoveryView::makeMainArea(QWidget* parent) {
    AWSRecovery& model = *recovery_;
    auto* area = new QWidget(parent);
    area->setObjectName(QStringLiteral("recoveryMainArea"));
    auto* layout = new QVBoxLayout(area);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(24);
    const auto& record = model.record();
    const auto& targets = model.targets();

    if (model.busy()) {
        layout->addWidget(makeSetupActivityIndicator(QStringLiteral("recoveryActivity"), area), 0, Qt::AlignHCenter);
        return area;
    }
    if (model.needsUpdate()) {
        layout->addWidget(
            areaLine(QStringLiteral("recoveryUpdateReason"),
                     QStringLiteral("An update is needed to restore access without removing your other devices."),
                     TextStyle::body, area));
        layout->addWidget(areaLine(QStringLiteral("recoveryUpdateNote"),
                                   QStringLiteral("Your VPN may be unavailable briefly while it updates."),
                                   TextStyle::footnote, area));
        // With a chosen target only that one is offered for update; otherwise every discovered
        // target is.
        std::vector<RecoveryTarget> list;
        if (record && record->target)
            list.push_back(*record->target);
        else
            list = targets;
        for (const auto& target : list) {
            // With fewer than two targets the button omits the name.
            const QString title = targets.size() < 2
                                      ? QStringLiteral("Update and restore access")
                                      : QStringLiteral("Update and restore ") + ShellText::qt(target.name);
            auto* button = addButton(layout, title, true, area);
            connect(button, &QPushButton::clicked, this, [this, target] { startUpdate(target); });
        }
        return area;
    }
    if (record && record->target) {
        auto* button = addButton(layout, QStringLiteral("Resume"), true, area);
        connect(button, &QPushButton::clicked, this, &AWSRecoveryView::startRestore);
        return area;
    }
    if (!targets.empty()) {
        for (const auto& target : targets) {
            if (target.supportsRecovery()) {
                const QString title =
                    targets.size() == 1 ? QStringLiteral("Restore access") : ShellText::qt(target.name);
                auto* button = addButton(layout, title, true, area);
                connect(button, &QPushButton::clicked, this, [this, target] { startChoose(target); });
                continue;
            }
            auto* entry = new QWidget(area);
            entry->setObjectName(QStringLiteral("recoveryUpdateEntry"));
            auto* entryLayout = new QVBoxLayout(entry);
            entryLayout->setContentsMargins(0, 0, 0, 0);
            entryLayout->setSpacing(8);
            auto* button = addButton(entryLayout, QStringLiteral("Update and restore ") + ShellText::qt(target.name),
                                     false, entry);
            connect(button, &QPushButton::clicked, this, [this, target] { startUpdate(target); });
            entryLayout->addWidget(areaLine(QStringLiteral("recoveryUpdateRequired"),
                                            QStringLiteral("Update required to restore access."), TextStyle::footnote,
                                            entry));
            layout->addWidget(entry);
        }
        return area;
    }
    auto* button = addButton(layout, QStringLiteral("Try again"), false, area);
    connect(button, &QPushButton::clicked, this, &AWSRecoveryView::startDiscover);
    return area;
}

// Primary and secondary buttons get different action styles; both are centred.
QPushButton* AWSRecoveryView::addButton(QVBoxLayout* layout, const QString& title, bool primary, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    if (primary)
        SetupPrimaryAction::apply(button);
    else
        MacSecondaryAction::apply(button);
    layout->addWidget(button, 0, Qt::AlignHCenter);
    return button;
}

// Each action starts the recovery's operation and returns; the screen follows the operation
// through the recovery's fields and neither keeps nor cancels its task.
void AWSRecoveryView::startChoose(const RecoveryTarget& target) {
    if (AWSRecovery* model = recovery_.data()) model->choose(target);
}

void AWSRecoveryView::startUpdate(const RecoveryTarget& target) {
    if (AWSRecovery* model = recovery_.data()) model->update(target);
}

void AWSRecoveryView::startRestore() {
    if (AWSRecovery* model = recovery_.data()) model->restore();
}

void AWSRecoveryView::startDiscover() {
    if (AWSRecovery* model = recovery_.data()) model->discover();
}

// The flag keeps a second click from opening a second dialog; confirmForget clears it when the
// dialog ends.
void AWSRecoveryView::openForgetConfirmation() {
    if (discard_) return;
    discard_ = true;
    confirmForget(this, recovery_);
}

// Takes guarded pointers because the view or the recovery may be gone when the dialog returns.
// Only choice 0 with a live recovery starts forgetSignIn; any other answer only clears the flag.
QCoro::Task<> AWSRecoveryView::confirmForget(QPointer<AWSRecoveryView> view, QPointer<AWSRecovery> recovery) {
    // Named first: GCC 12 mishandles brace-initialised temporaries in co_await expressions.
    ShellDialog::Button forget{QStringLiteral("Forget sign-in"), QMessageBox::DestructiveRole};
    std::optional<ShellDialog::Button> cancel = ShellDialog::Button{QStringLiteral("Cancel"), QMessageBox::RejectRole};
    QWidget* parent = view.data();
    const int choice = co_await ShellDialog::ask(
        parent, QStringLiteral("forgetSignInConfirmation"), QStringLiteral("Forget this sign-in?"),
        QStringLiteral("AWS sign-out couldn’t be confirmed. This removes the credentials saved on this device."),
        std::move(forget), std::move(cancel), 1);
    if (AWSRecoveryView* shown = view.data()) shown->discard_ = false;
    if (AWSRecovery* model = recovery.data(); choice == 0 && model) model->forgetSignIn();
}

// Replacing the token cancels a run still waiting for the finished callback; the queued run starts
// only if its token is still live and the view is visible.
void AWSRecoveryView::restartCompletion() {
    completion_.cancel();
    completion_ = CancellationToken();
    // Started from the event loop, never inside the recovery's own change: the step that set
    // `complete` finishes its writes before the screen closes the recovery.
    QMetaObject::invokeMethod(
        this,
        [this, token = completion_] {
            if (!token.isCancelled() && isVisible()) runCompletion(recovery_, finished_, token);
        },
        Qt::QueuedConnection);
}

// Awaits the owner's finished callback, then dismisses the recovery, which deactivates it because
// it is complete. It does nothing if the recovery is gone or not complete when the run starts.
QCoro::Task<> AWSRecoveryView::runCompletion(QPointer<AWSRecovery> recovery, Finished finished,
                                             CancellationToken token) {
    AWSRecovery* model = recovery.data();
    if (!model || !model->complete()) co_return;
    if (finished) co_await finished();
    // A screen that went away, or a recovery that is no longer complete, ends the task here.
    if (token.isCancelled()) co_return;
    if (AWSRecovery* current = recovery.data()) current->dismissCompleted();
}

void AWSRecoveryView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system; only a show by the application
    // refreshes and restarts the completion.
    if (event->spontaneous()) return;
    refresh();
    restartCompletion();
}

void AWSRecoveryView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // As with showing, a spontaneous hide from the window system leaves the task and dialog alone.
    if (event->spontaneous()) return;
    // The screen is gone: its completion task ends, and a confirmation still open goes with it.
    completion_.cancel();
    if (QMessageBox* box = ShellDialog::find(QStringLiteral("forgetSignInConfirmation"))) box->reject();
}

void AWSRecoveryView::changeEvent(QEvent* event) {
    // The mark, back icon and colours are rendered from the palette, so a palette change renders
    // them again.
    if (event->type() == QEvent::PaletteChange) restyle();
    QWidget::changeEvent(event);
}

void AWSRecoveryView::restyle() {
    mark_->setPixmap(roundedBrandMark(this, 80, 18));
    back_->setIcon(ShellSymbol::icon(QStringLiteral("chevron.left"), BrandPalette::ink().resolved(*this), 18));
    // The colours of what the main area was rebuilt with; each then follows the appearance itself.
    if (mainArea_)
        for (auto* label : mainArea_->findChildren<QLabel*>()) ShellText::setColor(label, BrandPalette::secondaryInk());
    // Every progress bar under the view takes the accent colour, again on each palette change.
    for (auto* bar : findChildren<QProgressBar*>())
        WidgetColors::set(bar, {QPalette::Highlight}, BrandPalette::accent());
}

}  // namespace kelvo
