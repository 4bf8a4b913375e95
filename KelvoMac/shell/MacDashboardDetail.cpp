#include "KelvoMac/shell/MacDashboardDetail.h"

#include <QEvent>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRegion>
#include <QVBoxLayout>
#include <algorithm>

#include "KelvoMac/shell/BrandPalette.h"
#include "KelvoMac/shell/ConnectionOrb.h"
#include "KelvoMac/shell/MacActionStyle.h"
#include "KelvoMac/shell/MacCanvas.h"
#include "KelvoMac/shell/SettingsToolbarItem.h"
#include "KelvoMac/shell/ShellSymbol.h"
#include "KelvoMac/shell/ShellText.h"

namespace kelvo {

namespace {
constexpr int kOrbDiameter = 268;
constexpr int kControlsHeight = 308;
constexpr int kMainButtonSize = 200;
constexpr int kMainButtonOffset = 34;
constexpr int kContextOffset = 250;

// The 268 × 308 area of the orb, its main button and the context control under it. Children are
// placed by hand: they overlap, as layers.
class ControlsArea final : public QWidget {
public:
    using QWidget::QWidget;
    QWidget* orb = nullptr;
    QWidget* button = nullptr;
    QWidget* context = nullptr;

    QSize sizeHint() const override { return {kOrbDiameter, height()}; }
    void place() {
        const int x = (width() - kOrbDiameter) / 2;
        // The orb is taller than its area: its cancel label hangs below the ring.
        orb->setGeometry(x, 0, kOrbDiameter, orb->sizeHint().height());
        button->setGeometry(x + (kOrbDiameter - kMainButtonSize) / 2, kMainButtonOffset, kMainButtonSize,
                            kMainButtonSize);
        const QSize hint = context->sizeHint();
        const int contextWidth = std::min(width(), std::max(hint.width(), 110));
        context->setGeometry((width() - contextWidth) / 2, kContextOffset, contextWidth, hint.height());
        setMinimumHeight(std::max({kControlsHeight, orb->sizeHint().height(), kContextOffset + hint.height()}));
    }

protected:
    void resizeEvent(QResizeEvent*) override { place(); }
};

QPushButton* clearButton(QWidget* parent, const QString& name) {
    auto* button = new QPushButton(parent);
    button->setObjectName(name);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"));
    return button;
}

QLabel* captionLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(ShellText::font(TextStyle::caption));
    return label;
}
}  // namespace

MacDashboardDetail::MacDashboardDetail(SleepScheduler& scheduler, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("dashboardDetail"));
    setMinimumWidth(440);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* canvas = new MacCanvas(this);
    outer->addWidget(canvas);
    auto* column = new QVBoxLayout(canvas);
    column->setContentsMargins(36, 8, 36, 16);
    column->setSpacing(0);

    // Toolbar: the settings button at the trailing end.
    toolbar_ = new QHBoxLayout;
    toolbar_->addStretch(1);
    settings_ = new SettingsToolbarItem(
        false, [this] { Q_EMIT settingsRequested(); }, canvas);
    toolbar_->addWidget(settings_);
    column->addLayout(toolbar_);
    column->addStretch(1);  // at least 16: the toolbar row's height stands in for it

    auto* header = new QVBoxLayout;
    header->setSpacing(10);
    headline_ = new QLabel(canvas);
    headline_->setObjectName(QStringLiteral("headline"));
    headline_->setFont(ShellText::sized(34, QFont::DemiBold, -1));
    headline_->setAlignment(Qt::AlignCenter);
    subline_ = new QLabel(canvas);
    subline_->setObjectName(QStringLiteral("connectionLocation"));
    subline_->setFont(ShellText::font(TextStyle::body));
    subline_->setAlignment(Qt::AlignCenter);
    subline_->setWordWrap(true);
    subline_->setMinimumHeight(24);
    header->addWidget(headline_);
    header->addWidget(subline_);
    column->addLayout(header);

    auto* controls = new ControlsArea(canvas);
    controls_ = controls;
    controls->setMinimumSize(kOrbDiameter, kControlsHeight);
    orb_ = new ConnectionOrb(scheduler, controls);
    orb_->setDiameter(kOrbDiameter);
    // The orb takes no input: the main button lies over it.
    orb_->setAttribute(Qt::WA_TransparentForMouseEvents);
    orbOpacity_ = new QGraphicsOpacityEffect(orb_);
    orb_->setGraphicsEffect(orbOpacity_);
    connect_ = clearButton(controls, QStringLiteral("connectButton"));
    // The hit shape is the circle.
    connect_->setFixedSize(kMainButtonSize, kMainButtonSize);
    connect_->setMask(QRegion(0, 0, kMainButtonSize, kMainButtonSize, QRegion::Ellipse));

    context_ = new QWidget(controls);
    auto* contextLayout = new QVBoxLayout(context_);
    contextLayout->setContentsMargins(0, 0, 0, 0);
    contextLayout->setSpacing(0);
    updateControl_ = new QWidget(context_);
    auto* updateLayout = new QVBoxLayout(updateControl_);
    updateLayout->setContentsMargins(0, 0, 0, 0);
    updateLayout->setSpacing(12);
    updateSpinner_ = new QProgressBar(updateControl_);
    updateSpinner_->setRange(0, 0);
    updateSpinner_->setTextVisible(false);
    updateSpinner_->setFixedSize(64, 6);
    updateProgress_ = new QPushButton(QStringLiteral("View update progress"), updateControl_);
    updateProgress_->setObjectName(QStringLiteral("viewUpdateProgress"));
    MacSecondaryAction::apply(updateProgress_);
    updateProgress_->setMinimumWidth(190);
    updateLayout->addWidget(updateSpinner_, 0, Qt::AlignHCenter);
    updateLayout->addWidget(updateProgress_, 0, Qt::AlignHCenter);
    cancelConnection_ = clearButton(context_, QStringLiteral("cancelConnectionButton"));
    cancelConnection_->setAccessibleName(QStringLiteral("Cancel connection"));
    cancelConnection_->setFixedSize(110, 32);
    cancelSwitch_ = new QPushButton(QStringLiteral("Cancel switch"), context_);
    cancelSwitch_->setObjectName(QStringLiteral("cancelSwitchButton"));
    MacSecondaryAction::apply(cancelSwitch_);
    cancelSwitch_->setMinimumWidth(130);
    switchControl_ = new QWidget(context_);
    auto* switchLayout = new QVBoxLayout(switchControl_);
    switchLayout->setContentsMargins(0, 0, 0, 0);
    switchLayout->setSpacing(6);
    switch_ = new QPushButton(switchControl_);
    switch_->setObjectName(QStringLiteral("switchLocationButton"));
    MacPrimaryAction::apply(switch_, MacControlSize::large);
    otherDevices_ = captionLabel(QStringLiteral("Disconnect your other devices to switch."), switchControl_);
    otherDevices_->setObjectName(QStringLiteral("otherDevicesNote"));
    switchLayout->addWidget(switch_, 0, Qt::AlignHCenter);
    switchLayout->addWidget(otherDevices_, 0, Qt::AlignHCenter);
    for (QWidget* w :
         std::initializer_list<QWidget*>{updateControl_, cancelConnection_, cancelSwitch_, switchControl_}) {
        contextLayout->addWidget(w, 0, Qt::AlignHCenter);
    }
    controls->orb = orb_;
    controls->button = connect_;
    controls->context = context_;
    column->addWidget(controls);
    column->addStretch(1);

    messageRow_ = new QWidget(canvas);
    messageRow_->setObjectName(QStringLiteral("messageRow"));
    messageRow_->setMaximumWidth(500);
    auto* messageLayout = new QHBoxLayout(messageRow_);
    messageLayout->setContentsMargins(0, 0, 0, 0);
    messageLayout->setSpacing(12);
    auto* label = new QHBoxLayout;
    label->setSpacing(6);
    messageSymbol_ = new QLabel(messageRow_);
    messageSymbol_->setFixedSize(16, 16);
    message_ = new QLabel(messageRow_);
    message_->setObjectName(QStringLiteral("message"));
    message_->setFont(ShellText::font(TextStyle::callout));
    message_->setWordWrap(true);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->addWidget(messageSymbol_, 0, Qt::AlignTop);
    label->addWidget(message_, 1);
    messageLayout->addLayout(label, 1);
    messageLayout->addSpacing(8);
    retry_ = new QPushButton(QStringLiteral("Retry"), messageRow_);
    retry_->setObjectName(QStringLiteral("refreshStatusButton"));
    MacSecondaryAction::apply(retry_);
    retry_->setMinimumWidth(72);
    messageLayout->addWidget(retry_);
    messageRow_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* messageLine = new QHBoxLayout;
    messageLine->addStretch(0);
    messageLine->addWidget(messageRow_, 1);
    messageLine->addStretch(0);
    column->addLayout(messageLine);

    // The status columns under a divider, sharing the width equally.
    auto* columns = new QWidget(canvas);
    columns->setMaximumWidth(500);
    auto* columnsOuter = new QVBoxLayout(columns);
    columnsOuter->setContentsMargins(0, 0, 0, 0);
    columnsOuter->setSpacing(20);
    divider_ = new QWidget(columns);
    divider_->setObjectName(QStringLiteral("statusDivider"));
    divider_->setFixedHeight(1);
    divider_->setAutoFillBackground(true);
    QWidget* divider = divider_;
    columnsOuter->addWidget(divider);
    auto* columnsRow = new QHBoxLayout;
    columnsRow->setSpacing(32);
    auto statusValue = [&](const QString& title, QLabel*& value) {
        auto* box = new QVBoxLayout;
        box->setSpacing(7);
        auto* caption = captionLabel(title, columns);
        columnLabels_ << caption;
        value = new QLabel(columns);
        value->setObjectName(QStringLiteral("status-") + title.toLower());
        value->setFont(ShellText::font(TextStyle::callout, QFont::Medium));
        value->setTextFormat(Qt::PlainText);
        box->addWidget(caption);
        box->addWidget(value);
        columnsRow->addLayout(box, 1);
    };
    statusValue(QStringLiteral("Location"), locationValue_);
    statusValue(QStringLiteral("VPN"), vpnValue_);
    statusValue(QStringLiteral("Server"), serverValue_);
    columnsOuter->addLayout(columnsRow);
    column->addSpacing(20);
    auto* columnsLine = new QHBoxLayout;
    columnsLine->addStretch(0);
    columnsLine->addWidget(columns, 1);
    columnsLine->addStretch(0);
    column->addLayout(columnsLine);
    columns->setMinimumWidth(std::min(500, 440 - 72));
    columns->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    auto* schedule = new QWidget(canvas);
    schedule->setFixedHeight(32);
    auto* scheduleLayout = new QHBoxLayout(schedule);
    scheduleLayout->setContentsMargins(0, 0, 0, 0);
    scheduleLayout->setSpacing(5);
    scheduleSymbol_ = new QLabel(schedule);
    schedule_ = captionLabel(QString(), schedule);
    schedule_->setObjectName(QStringLiteral("serverSchedule"));
    scheduleLayout->addStretch(1);
    scheduleLayout->addWidget(scheduleSymbol_);
    scheduleLayout->addWidget(schedule_);
    scheduleLayout->addStretch(1);
    column->addSpacing(10);
    column->addWidget(schedule);

    connect(connect_, &QPushButton::clicked, this, &MacDashboardDetail::primaryActionRequested);
    connect(cancelConnection_, &QPushButton::clicked, this, &MacDashboardDetail::primaryActionRequested);
    connect(cancelSwitch_, &QPushButton::clicked, this, &MacDashboardDetail::cancelSwitchRequested);
    connect(switch_, &QPushButton::clicked, this, &MacDashboardDetail::switchRequested);
    connect(updateProgress_, &QPushButton::clicked, this, &MacDashboardDetail::settingsRequested);
    connect(retry_, &QPushButton::clicked, this, &MacDashboardDetail::refreshRequested);
    setState(state_);
}

void MacDashboardDetail::setState(const State& state) {
    state_ = state;
    headline_->setText(state.headline);
    subline_->setText(state.subline);

    orb_->setState(state.orbState);
    orbOpacity_->setOpacity(state.updateRecorded ? 0.3 : 1.0);
    orb_->setVisibleToUser(state.orbVisible);
    connect_->setEnabled(state.orbState != ConnectionOrbState::stopping && !state.updateRecorded);
    connect_->setAccessibleName(state.primaryActionTitle);
    connect_->setToolTip(state.primaryActionTitle);

    updateControl_->setVisible(state.context == ContextControl::updateProgress);
    updateSpinner_->setVisible(!state.updateFailed);
    cancelConnection_->setVisible(state.context == ContextControl::cancelConnection);
    cancelSwitch_->setVisible(state.context == ContextControl::cancelSwitch);
    switchControl_->setVisible(state.context == ContextControl::switchTo);
    switch_->setText(QStringLiteral("Switch to ") + state.switchTargetName);
    switch_->setEnabled(state.switchEnabled);
    otherDevices_->setVisible(state.otherDevicesBlockSwitch);
    context_->adjustSize();
    static_cast<ControlsArea*>(controls_)->place();

    messageRow_->setVisible(state.message.has_value());
    message_->setText(state.message.value_or(QString()));
    retry_->setVisible(state.message && !state.messageIsSuccess);

    locationValue_->setText(state.locationValue);
    vpnValue_->setText(state.vpnValue);
    serverValue_->setText(state.serverValue);

    // A blank row keeps its height.
    schedule_->setText(state.schedule.value_or(QStringLiteral(" ")));
    schedule_->setAccessibleName(state.schedule.value_or(QString()));
    scheduleSymbol_->setVisible(state.schedule.has_value());

    settings_->setShowUpdate(state.showsBackendUpdate);
    restyle();
}

void MacDashboardDetail::setLeadingToolbarWidget(QWidget* widget) {
    toolbar_->insertWidget(0, widget);
}

qreal MacDashboardDetail::orbOpacity() const {
    return orbOpacity_->opacity();
}

void MacDashboardDetail::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) restyle();
    QWidget::changeEvent(event);
}

void MacDashboardDetail::restyle() {
    const BrandColor& ink = BrandPalette::ink();
    const BrandColor& secondary = BrandPalette::secondaryInk();
    ShellText::setColor(headline_, ink);
    ShellText::setColor(subline_, secondary);
    for (QLabel* label : columnLabels_) ShellText::setColor(label, secondary);
    for (QLabel* label : {locationValue_, vpnValue_, serverValue_}) ShellText::setColor(label, ink);
    ShellText::setColor(otherDevices_, secondary);
    ShellText::setColor(schedule_, secondary);
    QPalette dividerPalette = divider_->palette();
    QColor line = BrandPalette::ink().resolved(*this);
    line.setAlphaF(0.12);
    dividerPalette.setColor(QPalette::Window, line);
    divider_->setPalette(dividerPalette);
    scheduleSymbol_->setPixmap(
        ShellSymbol::pixmap(QStringLiteral("timer"), secondary.resolved(*this), 12, devicePixelRatioF()));
    const BrandColor& toneColor = state_.messageIsSuccess ? BrandPalette::accent() : BrandPalette::caution();
    const QColor tone = toneColor.resolved(*this);
    ShellText::setColor(message_, toneColor);
    messageSymbol_->setPixmap(ShellSymbol::pixmap(
        state_.messageIsSuccess ? QStringLiteral("checkmark.circle") : QStringLiteral("exclamationmark.circle"), tone,
        16, devicePixelRatioF()));
}

}  // namespace kelvo
