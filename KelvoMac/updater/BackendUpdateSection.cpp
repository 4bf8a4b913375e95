#include "KelvoMac/updater/BackendUpdateSection.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "KelvoMac/api/BackendPolicyResource.h"
#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/settings/SettingsFormSection.h"
#include "KelvoMac/shell/BrandPalette.h"
#include "KelvoMac/shell/MacCanvas.h"
#include "KelvoMac/shell/ModelObserver.h"
#include "KelvoMac/shell/ShellText.h"
#include "KelvoMac/shell/WidgetColors.h"
#include "KelvoMac/updater/BackendUpdater.h"

namespace kelvo {

namespace {

// The tasks the controls start run to their end even when the screen closes; the model may go
// away meanwhile, so each step checks it.
QCoro::Task<> resumeThenRefresh(QPointer<AppModel> model) {
    AppModel* m = model.data();
    if (!m) co_return;
    BackendUpdater* updater = m->backendUpdater();
    co_await updater->resume();
    if (AppModel* still = model.data()) co_await still->refreshStatus();
}

QCoro::Task<> cancelUpdate(QPointer<AppModel> model) {
    AppModel* m = model.data();
    if (!m) co_return;
    BackendUpdater* updater = m->backendUpdater();
    co_await updater->cancel();
}

QCoro::Task<> prepareThenRefresh(QPointer<AppModel> model, DeploymentConfiguration configuration, bool repair) {
    AppModel* m = model.data();
    if (!m) co_return;
    BackendUpdater* updater = m->backendUpdater();
    std::optional<BackendManifest> backend = m->session().backend;
    if (repair)
        co_await updater->repair(std::move(configuration), std::move(backend));
    else
        co_await updater->prepare(std::move(configuration), std::move(backend));
    if (AppModel* still = model.data()) co_await still->refreshStatus();
}

QCoro::Task<> observe(QPointer<AppModel> model) {
    AppModel* m = model.data();
    if (!m) co_return;
    BackendUpdater* updater = m->backendUpdater();
    std::optional<DeploymentConfiguration> configuration = m->configuration();
    if (configuration) co_await updater->check(std::move(*configuration), m->session().backend);
    m = model.data();
    if (!m) co_return;
    if (updater->record() && !updater->error()) co_await updater->resume();
    if (AppModel* still = model.data()) co_await still->refreshStatus();
}

QCoro::Task<> disconnectVPN(QPointer<AppModel> model) {
    if (AppModel* m = model.data()) co_await m->disconnect();
}

// The release the policy offers for the session's backend, when a policy was loaded.
std::optional<BackendUpdateTarget> offeredTarget(const AppModel& model) {
    const auto& policy = model.backendPolicy().policy;
    if (!policy) return std::nullopt;
    return policy->updateTarget(model.session().backend);
}

void secondaryStyle(QLabel* label) {
    label->setForegroundRole(QPalette::PlaceholderText);
}

QPushButton* button(const QString& text, const char* name, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromUtf8(name));
    b->setAccessibleName(text);
    return b;
}

}  // namespace

BackendUpdateSection::BackendUpdateSection(AppModel& model, QWidget* parent)
    : QGroupBox(QStringLiteral("Updates"), parent), model_(&model) {
    setObjectName(QStringLiteral("backendUpdateSection"));
    auto* layout = new QVBoxLayout(this);
    observer_ = new ModelObserver([this] { refresh(); }, this);
    observer_->watch(&model);
    BackendUpdater* updater = model.backendUpdater();
    for (auto signal : {&BackendUpdater::recordChanged, &BackendUpdater::busyChanged, &BackendUpdater::errorChanged,
                        &BackendUpdater::messageChanged})
        connect(updater, signal, observer_, &ModelObserver::changed);
    slots_ = new QWidget(this);
    layout->addWidget(slots_);
    refresh();
}

SettingsFormSection* BackendUpdateSection::inCard(AppModel& model, QWidget* parent) {
    auto* card = new SettingsFormSection(QStringLiteral("Updates"), parent);
    card->setObjectName(QStringLiteral("backendUpdateCard"));
    auto* section = new BackendUpdateSection(model);
    section->setTitle(QString());
    section->setFlat(true);
    section->setStyleSheet(QStringLiteral("QGroupBox#backendUpdateSection { border: none; margin: 0px; }"));
    section->layout()->setContentsMargins(0, 0, 0, 0);
    card->addRow(section);
    return card;
}

QWidget* BackendUpdateSection::addText(const QString& text, const char* name) {
    auto* label = new QLabel(text, slots_);
    label->setObjectName(QString::fromUtf8(name));
    label->setWordWrap(true);
    slots_->layout()->addWidget(label);
    return label;
}

void BackendUpdateSection::refresh() {
    AppModel* model = model_.data();
    if (!model) return;
    // The slots are rebuilt whole: each is a function of the current state only.
    delete slots_;
    slots_ = new QWidget(this);
    auto* column = new QVBoxLayout(slots_);
    column->setContentsMargins(0, 0, 0, 0);
    layout()->addWidget(slots_);
    BackendUpdater& updater = *model->backendUpdater();
    addStatus(*model, updater);
    addRepair(*model, updater);
    addSignInAgain(updater);
    addFailure(updater);
}

void BackendUpdateSection::addStatus(const AppModel& model, const BackendUpdater& updater) {
    auto* column = slots_->layout();
    if (updater.busy()) {
        auto* row = new QWidget(slots_);
        row->setObjectName(QStringLiteral("backendUpdateProgress"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(12);
        auto* spinner = new QProgressBar(row);
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(16, 16);
        spinner->setAccessibleName(QString());
        const QString text = updater.message().empty() ? QStringLiteral("Updating…") : ShellText::qt(updater.message());
        auto* label = new QLabel(text, row);
        label->setObjectName(QStringLiteral("backendUpdateProgressText"));
        line->addWidget(spinner, 0, Qt::AlignVCenter);
        line->addWidget(label, 1, Qt::AlignVCenter);
        // One accessibility element: the row speaks its text.
        row->setAccessibleName(text);
        column->addWidget(row);
        return;
    }
    if (const auto& record = updater.record()) {
        if (!updater.message().empty()) addText(ShellText::qt(updater.message()), "backendUpdateMessage");
        auto* resume = button(QStringLiteral("Continue update"), "continueBackendUpdate", slots_);
        connect(resume, &QPushButton::clicked, this, [guard = model_] { resumeThenRefresh(guard); });
        column->addWidget(resume);
        if (!isUncancellableUpdatePhase(record->phase)) {
            auto* cancel = button(QStringLiteral("Cancel update"), "cancelBackendUpdate", slots_);
            connect(cancel, &QPushButton::clicked, this, [guard = model_] { cancelUpdate(guard); });
            column->addWidget(cancel);
        }
        return;
    }
    if (model.backendUpdateAvailable()) {
        const auto target = offeredTarget(model);
        if (!target) return;
        auto* notes = addText(ShellText::qt(target->releaseNotes), "backendUpdateNotes");
        notes->setFont(ShellText::font(TextStyle::callout));
        notes->setProperty("textFormat", Qt::PlainText);
        const auto& backend = model.session().backend;
        const bool selfUpdating = backend && std::find(backend->features.begin(), backend->features.end(),
                                                       "paired-device-updates") != backend->features.end();
        auto* note = static_cast<QLabel*>(addText(selfUpdating ? QStringLiteral("Your VPN will be unavailable briefly.")
                                                               : QStringLiteral("Your VPN will be unavailable briefly. "
                                                                                "Sign in to AWS if asked."),
                                                  "backendUpdateNote"));
        note->setFont(ShellText::font(TextStyle::footnote));
        secondaryStyle(note);
        auto* deploy =
            button(QStringLiteral("Deploy update ") + ShellText::qt(target->version), "deployBackendUpdate", slots_);
        connect(deploy, &QPushButton::clicked, this, [guard = model_] {
            AppModel* m = guard.data();
            if (!m || !m->configuration()) return;
            prepareThenRefresh(guard, *m->configuration(), false);
        });
        column->addWidget(deploy);
        return;
    }
    if (model.backendConnectionBlock()) {
        addText(QStringLiteral("Install the latest app to continue. If you’re already up to date, contact support "
                               "for help."),
                "backendUpdateBlocked");
        return;
    }
    if (!updater.error())
        secondaryStyle(static_cast<QLabel*>(addText(QStringLiteral("You’re up to date."), "backendUpToDate")));
}

void BackendUpdateSection::addRepair(const AppModel& model, const BackendUpdater& updater) {
    if (!updater.canRepair()) return;
    const auto target = offeredTarget(model);
    if (!target || target->requiresServerRebuild) return;
    auto* repair = button(QStringLiteral("Repair update with AWS"), "repairBackendUpdate", slots_);
    connect(repair, &QPushButton::clicked, this, [guard = model_] {
        AppModel* m = guard.data();
        if (!m || !m->configuration()) return;
        prepareThenRefresh(guard, *m->configuration(), true);
    });
    slots_->layout()->addWidget(repair);
    auto* note = static_cast<QLabel*>(
        addText(QStringLiteral("Sign in to the AWS account that owns this VPN to install a signed repair. Your devices "
                               "and server are kept. An active update must finish or be cancelled first."),
                "repairBackendUpdateNote"));
    note->setFont(ShellText::font(TextStyle::footnote));
    secondaryStyle(note);
}

void BackendUpdateSection::addSignInAgain(const BackendUpdater& updater) {
    if (!updater.canSignInAgain()) return;
    auto* signIn = button(QStringLiteral("Sign in again"), "signInAgainBackendUpdate", slots_);
    connect(signIn, &QPushButton::clicked, this, [guard = model_] {
        if (AppModel* m = guard.data()) m->backendUpdater()->signInAgain();
    });
    slots_->layout()->addWidget(signIn);
}

void BackendUpdateSection::addFailure(const BackendUpdater& updater) {
    if (updater.busy() || !updater.error()) return;
    auto* failure = static_cast<QLabel*>(
        addText(updater.record() ? QStringLiteral("The update couldn’t finish. Try again, or contact support if this "
                                                  "keeps happening.")
                                 : QStringLiteral("Couldn’t check update status. Reopen Settings to try again."),
                "backendUpdateFailure"));
    failure->setFont(ShellText::font(TextStyle::footnote));
    // A red that reads at 4.5:1 on the cards of both appearances (pure red does not).
    ShellText::setColor(failure, BrandPalette::failureText());

    auto* disclosure = new QToolButton(slots_);
    disclosure->setObjectName(QStringLiteral("backendUpdateDetailsToggle"));
    disclosure->setText(QStringLiteral("Troubleshooting details"));
    disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure->setCheckable(true);
    disclosure->setChecked(detailsExpanded_);
    disclosure->setArrowType(detailsExpanded_ ? Qt::DownArrow : Qt::RightArrow);
    disclosure->setAutoRaise(true);
    slots_->layout()->addWidget(disclosure);
    auto* details = static_cast<QLabel*>(addText(ShellText::qt(updater.error().value_or("")), "backendUpdateDetails"));
    details->setFont(ShellText::font(TextStyle::caption));
    details->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    details->setVisible(detailsExpanded_);
    connect(disclosure, &QToolButton::toggled, this, [this, disclosure, details](bool open) {
        detailsExpanded_ = open;
        disclosure->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        details->setVisible(open);
    });
}

BackendUpdateObservation::BackendUpdateObservation(AppModel& model, QWidget& screen)
    : QObject(&screen), model_(&model) {
    screen.installEventFilter(this);
}

bool BackendUpdateObservation::eventFilter(QObject* watched, QEvent* event) {
    // The screen leaving the window ends its presentation; a minimised window does not.
    if (event->type() == QEvent::Hide && !event->spontaneous()) started_ = false;
    const AppModel* model = model_.data();
    if (event->type() == QEvent::Show && !started_ && model && model->isPaired()) {
        started_ = true;
        observe(model_);
    }
    return QObject::eventFilter(watched, event);
}

RequiredBackendUpdateView::RequiredBackendUpdateView(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(&model) {
    setObjectName(QStringLiteral("requiredBackendUpdate"));
    // The screen brings its own background (the root adds none here) and lays its three sections
    // out as the settings form does: rounded cards on the canvas, in a centred column that scrolls.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* canvas = new MacCanvas(this);
    outer->addWidget(canvas);
    auto* stack = new QVBoxLayout(canvas);
    stack->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(canvas);
    scroll->setObjectName(QStringLiteral("requiredBackendUpdateForm"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea#requiredBackendUpdateForm { background: transparent; }"));
    auto* holder = new QWidget;
    auto* holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    holderLayout->addStretch(1);
    column_ = new QWidget(holder);
    column_->setObjectName(QStringLiteral("requiredBackendUpdateColumn"));
    column_->setFixedWidth(480);  // wrapped texts need a definite width to take their full height
    auto* sections = new QVBoxLayout(column_);
    sections->setContentsMargins(28, 28, 28, 28);
    sections->setSpacing(18);
    // Centred by stretches beside it rather than by alignment, so the column's height is worked out
    // at its own width.
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(column_);
    row->addStretch(1);
    holderLayout->addLayout(row);
    holderLayout->addStretch(2);
    scroll->setWidget(holder);
    // setWidget turns the background on again: the canvas shows through in light and dark.
    holder->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    stack->addWidget(scroll, 1);

    // 1. What happened.
    auto* intro = new SettingsFormSection(QString(), column_);
    title_ = new QLabel(QStringLiteral("Update needed"));
    title_->setObjectName(QStringLiteral("requiredBackendUpdateTitle"));
    title_->setFont(ShellText::font(TextStyle::largeTitle, QFont::Bold));
    intro->addRow(title_);
    lead_ = new QLabel(QStringLiteral("Update your VPN before starting a new connection."));
    lead_->setObjectName(QStringLiteral("requiredBackendUpdateLead"));
    lead_->setWordWrap(true);
    intro->addRow(lead_);
    sections->addWidget(intro);

    // 2. The updates section in a card of its own, its title as the card's header.
    auto* updatesCard = BackendUpdateSection::inCard(model, column_);
    updatesCard->setObjectName(QStringLiteral("requiredBackendUpdateUpdates"));
    sections->addWidget(updatesCard);

    // 3. What the user can do meanwhile: buttons drawn as tinted text rows.
    auto* actions = new SettingsFormSection(QString(), column_);
    actions->setObjectName(QStringLiteral("requiredBackendUpdateActions"));
    disconnect_ = button(QStringLiteral("Disconnect VPN"), "disconnectVPN", nullptr);
    connect(disconnect_, &QPushButton::clicked, this, [this] { disconnectVPN(model_); });
    help_ = button(QStringLiteral("Help and settings"), "helpAndSettings", nullptr);
    connect(help_, &QPushButton::clicked, this, [this] {
        if (AppModel* m = model_.data()) m->setShowSettings(true);
    });
    for (QPushButton* action : {disconnect_, help_}) {
        action->setAutoDefault(false);
        action->setCursor(Qt::PointingHandCursor);
        actions->addRow(action);
    }
    sections->addWidget(actions);

    auto* observer = new ModelObserver([this] { refresh(); }, this);
    observer->watch(&model);
    new BackendUpdateObservation(model, *this);
    // The column carries the colours, so the rows the updates section rebuilds take them too: the
    // brand's ink for text, its secondary ink for secondary text, its accent as the tint.
    WidgetColors::set(column_, {QPalette::WindowText, QPalette::Text}, BrandPalette::ink());
    WidgetColors::set(column_, {QPalette::PlaceholderText}, BrandPalette::secondaryInk());
    WidgetColors::set(column_, {QPalette::ButtonText, QPalette::Highlight}, BrandPalette::accent());
    ShellText::setColor(title_, BrandPalette::ink());
    ShellText::setColor(lead_, BrandPalette::secondaryInk());
    restyle();
    refresh();
}

void RequiredBackendUpdateView::refresh() {
    if (const AppModel* m = model_.data()) disconnect_->setVisible(m->hasActiveConnection());
}

void RequiredBackendUpdateView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) restyle();
    QWidget::changeEvent(event);
}

void RequiredBackendUpdateView::restyle() {
    const QColor accent = BrandPalette::accent().resolved(*this);
    // Buttons drawn by a style sheet take their text colour from it.
    for (QPushButton* action : {disconnect_, help_})
        action->setStyleSheet(
            QStringLiteral("QPushButton { border: none; padding: 4px 0px; text-align: left; color: %1; }")
                .arg(accent.name(QColor::HexArgb)));
}

}  // namespace kelvo
