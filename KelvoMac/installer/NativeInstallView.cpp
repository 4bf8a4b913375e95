#include "KelvoMac/installer/NativeInstallView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QVBoxLayout>

#include "KelvoMac/installer/NativeInstaller.h"
#include "KelvoMac/shell/BrandPalette.h"
#include "KelvoMac/shell/BrandWordmark.h"
#include "KelvoMac/shell/MacActionStyle.h"
#include "KelvoMac/shell/ShellDialog.h"
#include "KelvoMac/shell/ShellText.h"
#include "KelvoMac/shell/WidgetColors.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {

QLabel* textLabel(const QString& name, TextStyle style, QWidget* parent, QFont::Weight weight = QFont::Normal) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setFont(ShellText::font(style, weight));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

QPushButton* linkButton(const QString& text, const QString& name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(ShellText::font(TextStyle::callout));
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 6px 4px; }"));
    return button;
}

}  // namespace

// --- page views ---

QProgressBar* makeSetupActivityIndicator(const QString& name, QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(name);
    bar->setRange(0, 0);  // indeterminate
    bar->setTextVisible(false);
    bar->setFixedSize(64, 6);
    bar->setAccessibleName(QStringLiteral("In progress"));
    return bar;
}

SetupCanvas::SetupCanvas(QWidget* parent) : MacCanvas(parent) {}

SetupPage::SetupPage(QWidget* parent) : SetupCanvas(parent) {
    outer_ = new QVBoxLayout(this);
    outer_->setContentsMargins(0, 0, 0, 0);
    outer_->setSpacing(0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("setupScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);  // at least as tall as the window: short content sits centred
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll_->viewport()->setAutoFillBackground(false);

    auto* holder = new QWidget(scroll_);
    holder->setAutoFillBackground(false);
    auto* holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    holderLayout->addStretch(1);
    auto* column = new QWidget(holder);
    column->setObjectName(QStringLiteral("setupColumn"));
    column->setMaximumWidth(480);
    content_ = new QVBoxLayout(column);
    content_->setContentsMargins(28, 28, 28, 28);
    content_->setSpacing(24);
    holderLayout->addWidget(column, 0, Qt::AlignHCenter);
    holderLayout->addStretch(1);
    scroll_->setWidget(holder);
    // setWidget turns the background on again: the canvas shows through in light and dark.
    holder->setAutoFillBackground(false);
    outer_->addWidget(scroll_, 1);
}

void SetupPage::setBottomInset(QWidget* inset) {
    if (inset_ == inset) return;
    if (inset_) {
        outer_->removeWidget(inset_);
        inset_->hide();
    }
    inset_ = inset;
    if (inset_) {
        inset_->setParent(this);
        outer_->addWidget(inset_);
        inset_->show();
    }
}

void SetupPrimaryAction::apply(QAbstractButton* button) {
    MacPrimaryAction::apply(button, MacControlSize::large);
}

AWSDeploymentIntroduction::AWSDeploymentIntroduction(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("setupIntroduction"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    layout->addWidget(new BrandWordmark(240, this), 0, Qt::AlignHCenter);
    auto* text = textLabel(QStringLiteral("setupIntroductionText"), TextStyle::body, this);
    text->setText(QStringLiteral("Set up your private VPN in your own AWS account."));
    ShellText::setColor(text, BrandPalette::secondaryInk());
    layout->addWidget(text);
}

AWSAccountChoice::AWSAccountChoice(std::function<void(bool)> choose, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("awsAccountChoice"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* button = new QPushButton(QStringLiteral("Sign in with AWS"), this);
    button->setObjectName(QStringLiteral("signInWithAWS"));
    SetupPrimaryAction::apply(button);
    layout->addStretch(1);
    layout->addWidget(button);
    layout->addStretch(1);
    connect(button, &QPushButton::clicked, this, [choose = std::move(choose)] { choose(false); });
}

AWSCreateAccountFooter::AWSCreateAccountFooter(std::function<void()> createAccount, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("createAccountFooter"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 0, 24, 24);
    layout->setSpacing(6);
    question_ = textLabel(QStringLiteral("createAccountQuestion"), TextStyle::callout, this);
    question_->setText(QStringLiteral("Don’t have an AWS account?"));
    button_ = linkButton(QStringLiteral("Create New Account"), QStringLiteral("createNewAccount"), this);
    layout->addWidget(question_);
    layout->addWidget(button_, 0, Qt::AlignHCenter);
    connect(button_, &QPushButton::clicked, this, [createAccount = std::move(createAccount)] { createAccount(); });
    restyle();
}

void AWSCreateAccountFooter::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) restyle();
    QWidget::changeEvent(event);
}

void AWSCreateAccountFooter::restyle() {
    ShellText::setColor(question_, BrandPalette::secondaryInk());
    WidgetColors::set(button_, {QPalette::ButtonText}, BrandPalette::accent());
}

QString setupStepLine(NativeInstallProgress progress) {
    switch (progress) {
        case NativeInstallProgress::preparing: return QStringLiteral("Creating your installer.");
        case NativeInstallProgress::handoff: return QStringLiteral("Handing over to AWS.");
        case NativeInstallProgress::deploying: return QStringLiteral("Creating your VPN resources.");
        case NativeInstallProgress::securing: return QStringLiteral("Checking setup access.");
        case NativeInstallProgress::pairing: return QStringLiteral("Linking this device to your VPN.");
    }
    return {};
}

int setupStepNumber(NativeInstallProgress progress) {
    switch (progress) {
        case NativeInstallProgress::preparing:
        case NativeInstallProgress::handoff: return 1;
        case NativeInstallProgress::deploying:
        case NativeInstallProgress::securing: return 2;
        case NativeInstallProgress::pairing: return 3;
    }
    return 0;
}

// --- the setup screen ---

NativeInstallView::NativeInstallView(NativeInstaller* installer, Finished finished, QWidget* parent)
    : QWidget(parent), installer_(installer), finished_(std::move(finished)) {
    setObjectName(QStringLiteral("nativeInstallView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    page_ = new SetupPage(this);
    layout->addWidget(page_);
    auto* content = page_->content();
    QWidget* column = content->parentWidget();

    introduction_ = new AWSDeploymentIntroduction(column);
    content->addWidget(introduction_);

    heading_ = new QWidget(column);
    heading_->setObjectName(QStringLiteral("setupHeading"));
    auto* headingLayout = new QVBoxLayout(heading_);
    headingLayout->setContentsMargins(0, 0, 0, 0);
    headingLayout->setSpacing(16);
    headingLayout->addWidget(new BrandWordmark(240, heading_), 0, Qt::AlignHCenter);
    title_ = textLabel(QStringLiteral("setupTitle"), TextStyle::largeTitle, heading_, QFont::Bold);
    headingLayout->addWidget(title_);
    content->addWidget(heading_);

    account_ = textLabel(QStringLiteral("setupAccount"), TextStyle::callout, column);
    content->addWidget(account_);
    signInWait_ = textLabel(QStringLiteral("setupSignInWait"), TextStyle::callout, column);
    signInWait_->setText(QStringLiteral("One moment."));
    content->addWidget(signInWait_);

    // The timeline block, read by assistive technology as one element.
    progressBlock_ = new QWidget(column);
    progressBlock_->setObjectName(QStringLiteral("setupProgress"));
    auto* blockLayout = new QVBoxLayout(progressBlock_);
    blockLayout->setContentsMargins(0, 0, 0, 0);
    blockLayout->setSpacing(12);
    auto* headerRow = new QHBoxLayout;
    headerRow->setSpacing(8);
    auto* blockActivity = makeSetupActivityIndicator(QStringLiteral("setupStepActivity"), progressBlock_);
    stepHeader_ = textLabel(QStringLiteral("setupStepHeader"), TextStyle::callout, progressBlock_, QFont::DemiBold);
    stepHeader_->setWordWrap(false);
    headerRow->addStretch(1);
    headerRow->addWidget(blockActivity, 0, Qt::AlignVCenter);
    headerRow->addWidget(stepHeader_);
    headerRow->addStretch(1);
    blockLayout->addLayout(headerRow);
    stepLine_ = textLabel(QStringLiteral("setupStepLine"), TextStyle::callout, progressBlock_);
    blockLayout->addWidget(stepLine_);
    blockLayout->addSpacing(8);
    duration_ = textLabel(QStringLiteral("setupDuration"), TextStyle::footnote, progressBlock_);
    duration_->setText(QStringLiteral("Full setup usually takes 10–30 minutes."));
    blockLayout->addWidget(duration_);
    content->addWidget(progressBlock_);

    activity_ = makeSetupActivityIndicator(QStringLiteral("setupActivity"), column);
    content->addWidget(activity_, 0, Qt::AlignHCenter);

    error_ = textLabel(QStringLiteral("setupError"), TextStyle::callout, column);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    content->addWidget(error_);

    choice_ = new AWSAccountChoice([this](bool create) { startRun(create); }, column);
    content->addWidget(choice_);
    primary_ = new QPushButton(column);
    primary_->setObjectName(QStringLiteral("setupPrimaryAction"));
    SetupPrimaryAction::apply(primary_);
    content->addWidget(primary_, 0, Qt::AlignHCenter);
    startOver_ =
        linkButton(QStringLiteral("Use a different setup link"), QStringLiteral("useDifferentSetupLink"), column);
    content->addWidget(startOver_, 0, Qt::AlignHCenter);

    footer_ = new AWSCreateAccountFooter([this] { startRun(true); }, this);

    connect(primary_, &QPushButton::clicked, this, [this] { startRun(std::nullopt); });
    connect(startOver_, &QPushButton::clicked, this, &NativeInstallView::useDifferentLink);
    if (installer_) connect(installer_, &NativeInstaller::changed, this, &NativeInstallView::refresh);
    restyle();
    refresh();
}

NativeInstallView::~NativeInstallView() {
    screenToken_.cancel();
}

void NativeInstallView::refresh() {
    NativeInstaller* model = installer_.data();
    if (!model) return;
    const NativeInstaller& installer = *model;
    const auto& record = installer.record();
    const bool busy = installer.busy();
    const bool signingIn = busy && installer.title() == "Sign in with AWS";
    const bool introduce = installer.needsAccountChoice() && !busy;
    const bool needsRestart = record && record->needsRestart == true;

    introduction_->setVisible(introduce);
    heading_->setVisible(!introduce);
    title_->setText(signingIn ? QStringLiteral("Opening AWS…") : ShellText::qt(installer.title()));

    const auto account = installer.accountID();
    account_->setVisible(account.has_value());
    account_->setText(QStringLiteral("AWS · ") + ShellText::qt(account));
    signInWait_->setVisible(signingIn);

    const auto progress = installer.progress();
    progressBlock_->setVisible(busy && progress.has_value());
    if (progress) {
        stepHeader_->setText(QStringLiteral("Step %1 of 3").arg(setupStepNumber(*progress)));
        stepLine_->setText(setupStepLine(*progress));
        progressBlock_->setAccessibleName(stepHeader_->text() + QStringLiteral(", ") + stepLine_->text());
    }
    activity_->setVisible(busy && !progress.has_value());

    error_->setVisible(installer.error().has_value());
    error_->setText(ShellText::qt(installer.error()));

    const bool actions = !busy;
    choice_->setVisible(actions && !needsRestart && installer.needsAccountChoice());
    primary_->setVisible(actions && !needsRestart && !installer.needsAccountChoice());
    primary_->setText(ShellText::qt(installer.actionTitle()));
    startOver_->setVisible(actions && installer.canStartOver() &&
                           (installer.error().has_value() || (record && record->stackStarted)));

    const bool offer = !needsRestart && installer.needsAccountChoice() && !busy;
    page_->setBottomInset(offer ? footer_ : nullptr);
    if (!offer) footer_->hide();
}

void NativeInstallView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Each time the screen is shown, an installation that already reached AWS carries on by
    // itself (a run already under way makes this return at once).
    if (!event->spontaneous()) runAction(installer_, std::nullopt, finished_, true, screenToken_);
}

void NativeInstallView::startRun(std::optional<bool> accountChoice) {
    // Each button's task is its own: the screen neither keeps nor cancels it.
    runAction(installer_, accountChoice, finished_, false, CancellationToken());
}

QCoro::Task<> NativeInstallView::runAction(QPointer<NativeInstaller> installer, std::optional<bool> accountChoice,
                                           Finished finished, bool resumeOnly, CancellationToken token) {
    if (NativeInstaller* model = installer.data()) {
        if (resumeOnly)
            co_await model->resumeIfStarted(token);
        else
            co_await model->run(accountChoice, token);
    }
    NativeInstaller* model = installer.data();
    if (model && model->complete() && finished) co_await finished();
}

void NativeInstallView::useDifferentLink() {
    NativeInstaller* model = installer_.data();
    if (!model) return;
    if (model->record() && model->record()->stackStarted) {
        confirmRestart_ = true;
        confirm(this, installer_);
    } else {
        model->startOver();
    }
}

QCoro::Task<> NativeInstallView::confirm(QPointer<NativeInstallView> view, QPointer<NativeInstaller> installer) {
    // Named first: GCC 12 mishandles brace-initialised temporaries in co_await expressions.
    ShellDialog::Button clear{QStringLiteral("Use a different setup link"), QMessageBox::DestructiveRole};
    std::optional<ShellDialog::Button> cancel = ShellDialog::Button{QStringLiteral("Cancel"), QMessageBox::RejectRole};
    QWidget* parent = view.data();
    const int choice = co_await ShellDialog::ask(
        parent, QStringLiteral("confirmRestart"), QStringLiteral("Use a different setup link?"),
        QStringLiteral("This clears setup on this device. It does not delete resources in AWS."), std::move(clear),
        std::move(cancel), 1);
    if (NativeInstallView* shown = view.data()) shown->confirmRestart_ = false;
    if (NativeInstaller* model = installer.data(); choice == 0 && model) model->startOver();
}

void NativeInstallView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) restyle();
    QWidget::changeEvent(event);
}

void NativeInstallView::restyle() {
    ShellText::setColor(title_, BrandPalette::ink());
    for (QLabel* label : {account_, signInWait_, stepHeader_, stepLine_, duration_, error_})
        ShellText::setColor(label, BrandPalette::secondaryInk());
    WidgetColors::set(startOver_, {QPalette::ButtonText}, BrandPalette::accent());
    for (auto* bar : findChildren<QProgressBar*>())
        WidgetColors::set(bar, {QPalette::Highlight}, BrandPalette::accent());
}

}  // namespace kelvo
