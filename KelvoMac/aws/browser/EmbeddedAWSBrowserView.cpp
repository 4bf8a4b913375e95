#include "KelvoMac/aws/browser/EmbeddedAWSBrowserView.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEngineView>
#include <algorithm>
#include <cmath>

#include "KelvoMac/aws/browser/EmbeddedAWSBrowserSession.h"
#include "KelvoMac/shell/BrandPalette.h"
#include "KelvoMac/shell/BrandWordmark.h"
#include "KelvoMac/shell/MacCanvas.h"
#include "KelvoMac/shell/ShellSymbol.h"
#include "KelvoMac/shell/ShellText.h"
#include "KelvoMac/shell/WidgetColors.h"

namespace kelvo {

namespace {

constexpr const char* kConnecting = "Connecting…";
constexpr int kCapsuleSidePadding = 60;

// The translucent fill that stands for the platform's regular material.
QColor materialColor(const QWidget& widget) {
    QColor color = widget.palette().color(QPalette::Window);
    color.setAlphaF(0.88);
    return color;
}

double clampedProgress(double progress) {
    return std::clamp(progress, 0.03, 1.0);
}

}  // namespace

// Shows the session's web view over the whole area and gives it back when it goes: the view
// belongs to the session, which outlives or replaces this window.
class EmbeddedAWSBrowserView::Surface final : public QWidget {
public:
    Surface(QWebEngineView* view, QWidget* parent) : QWidget(parent), view_(view) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view);
        view->show();
    }
    ~Surface() override {
        if (view_) {
            view_->hide();
            view_->setParent(nullptr);
        }
    }

private:
    QPointer<QWebEngineView> view_;
};

// The address capsule: padlock and host on a capsule of material, with the load progress drawn
// along its bottom edge. One accessibility element for the whole row.
class EmbeddedAWSBrowserView::Capsule final : public QWidget {
public:
    explicit Capsule(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TranslucentBackground);
        setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    }

    void update(QString host, bool padlock, bool loading, double progress) {
        host_ = std::move(host);
        padlock_ = padlock;
        loading_ = loading;
        progress_ = progress;
        setAccessibleName(host_);
        setAccessibleDescription(accessibilityValue());
        updateGeometry();
        QWidget::update();
    }

    bool padlock() const { return padlock_; }
    bool loading() const { return loading_; }
    double progress() const { return progress_; }
    QString accessibilityValue() const {
        if (!loading_) return QStringLiteral("Loaded");
        return QStringLiteral("Loading, %1 percent").arg(static_cast<long long>(progress_ * 100));
    }

    QSize sizeHint() const override {
        const QFontMetrics text(textFont());
        // The exact advance, rounded up: a width rounded down makes the host elide itself.
        const auto advance = static_cast<int>(std::ceil(QFontMetricsF(textFont()).horizontalAdvance(host_)));
        int width = 16 + advance + 16;
        if (padlock_) width += lockSize() + 6;
        return {width, 10 + text.height() + 10};
    }
    // The host as drawn: elided in the middle when the capsule has no room for all of it.
    QString shownHost() const { return QFontMetrics(textFont()).elidedText(host_, Qt::ElideMiddle, textRoom()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF bounds = rect();
        QPainterPath capsule;
        capsule.addRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
        painter.fillPath(capsule, materialColor(*this));

        const QColor ink = BrandPalette::ink().resolved(*this);
        const int x = textLeft();
        if (padlock_) {
            const int size = lockSize();
            painter.drawPixmap(16, (height() - size) / 2,
                               ShellSymbol::pixmap(QStringLiteral("lock.fill"), ink, size, devicePixelRatioF()));
        }
        painter.setFont(textFont());
        painter.setPen(ink);
        painter.drawText(QRect(x, 0, textRoom(), height()), Qt::AlignVCenter | Qt::AlignLeft, shownHost());

        if (loading_) {
            // The bar's area: the capsule inset by 14 at the sides and 3 at the bottom.
            const QRectF area = bounds.adjusted(14, 0, -14, -3);
            const QRectF bar(area.left(), area.bottom() - 3, area.width() * clampedProgress(progress_), 3);
            QPainterPath path;
            path.addRoundedRect(bar, 1.5, 1.5);
            painter.fillPath(path, BrandPalette::accent().resolved(*this));
        }
    }

private:
    static QFont textFont() { return ShellText::font(TextStyle::caption, QFont::Medium); }
    // The text starts after the padlock and ends 16 before the right edge.
    int textLeft() const { return padlock_ ? 16 + lockSize() + 6 : 16; }
    int textRoom() const { return std::max(0, width() - 16 - textLeft()); }
    static int lockSize() { return QFontMetrics(ShellText::font(TextStyle::caption)).height() - 3; }

    QString host_ = QString::fromUtf8(kConnecting);
    bool padlock_ = false;
    bool loading_ = false;
    double progress_ = 0;
};

namespace {

// A rounded panel of material behind its children (the error banner).
class MaterialPanel final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(rect(), 16, 16);
        painter.fillPath(path, materialColor(*this));
    }
};

QToolButton* makeCloseButton(QWidget* parent, int frame) {
    auto* button = new QToolButton(parent);
    button->setIconSize(QSize(16, 16));
    button->setFixedSize(frame, frame);
    button->setAccessibleName(QStringLiteral("Close"));
    button->setToolTip(QStringLiteral("Close"));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

EmbeddedAWSBrowserView::EmbeddedAWSBrowserView(std::shared_ptr<EmbeddedAWSBrowserSession> session, QWidget* parent)
    : QWidget(parent), session_(std::move(session)) {
    setMinimumSize(minimumContentSize);
    surface_ = new Surface(session_->webView(), this);

    // The top bar: the capsule centred with the close button at the trailing end, the banner below.
    topBar_ = new QWidget(this);
    auto* bar = new QVBoxLayout(topBar_);
    bar->setContentsMargins(12, 12, 12, 12);
    bar->setSpacing(8);
    auto* row = new QGridLayout();
    row->setContentsMargins(0, 0, 0, 0);
    capsule_ = new Capsule(topBar_);
    row->addWidget(capsule_, 0, 0, Qt::AlignCenter);
    auto* close = makeCloseButton(topBar_, 28);
    close->setStyleSheet(
        QStringLiteral("QToolButton { border-radius: 14px; border: 1px solid palette(mid);"
                       " background: palette(button); }"));
    closeButton_ = close;
    row->addWidget(closeButton_, 0, 0, Qt::AlignRight | Qt::AlignVCenter);
    bar->addLayout(row);

    errorBanner_ = new MaterialPanel(topBar_);
    auto* banner = new QHBoxLayout(errorBanner_);
    banner->setContentsMargins(12, 12, 12, 12);
    errorLabel_ = new QLabel(errorBanner_);
    errorLabel_->setFont(ShellText::font(TextStyle::callout));
    errorLabel_->setForegroundRole(QPalette::PlaceholderText);
    errorLabel_->setWordWrap(true);
    banner->addWidget(errorLabel_, 1);
    tryAgain_ = new QPushButton(QStringLiteral("Try again"), errorBanner_);
    tryAgain_->setFlat(true);
    tryAgain_->setCursor(Qt::PointingHandCursor);
    banner->addWidget(tryAgain_);
    bar->addWidget(errorBanner_, 0, Qt::AlignHCenter);

    // The sign-up cover: the opaque canvas hides the page, the bar and any banner.
    cover_ = new MacCanvas(this);
    auto* coverLayout = new QVBoxLayout(cover_);
    coverLayout->setContentsMargins(32, 32, 32, 32);
    coverLayout->setSpacing(28);
    coverLayout->addStretch(1);
    coverLayout->addWidget(new BrandWordmark(240, cover_), 0, Qt::AlignHCenter);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("Getting your account ready…"), cover_);
    title->setFont(ShellText::font(TextStyle::title3, QFont::DemiBold));
    ShellText::setColor(title, BrandPalette::ink());
    title->setAlignment(Qt::AlignCenter);
    auto* subtitle = new QLabel(QStringLiteral("Next, verify your email."), cover_);
    subtitle->setFont(ShellText::font(TextStyle::callout));
    ShellText::setColor(subtitle, BrandPalette::secondaryInk());
    subtitle->setAlignment(Qt::AlignCenter);
    texts->addWidget(title);
    texts->addWidget(subtitle);
    coverLayout->addLayout(texts);
    spinner_ = new QProgressBar(cover_);
    spinner_->setRange(0, 0);  // indeterminate
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(120, 6);
    coverLayout->addWidget(spinner_, 0, Qt::AlignHCenter);
    coverLayout->addStretch(1);
    auto* coverClose = makeCloseButton(cover_, 16 + 24);
    coverClose->setAutoRaise(true);
    coverClose_ = coverClose;
    restyle();

    connect(closeButton_, &QAbstractButton::clicked, this, [this] { session_->cancel(); });
    connect(coverClose_, &QAbstractButton::clicked, this, [this] { session_->cancel(); });
    connect(tryAgain_, &QPushButton::clicked, this, &EmbeddedAWSBrowserView::tryAgain);
    for (auto signal : {&EmbeddedAWSBrowserSession::domainChanged, &EmbeddedAWSBrowserSession::loadingChanged,
                        &EmbeddedAWSBrowserSession::loadProgressChanged, &EmbeddedAWSBrowserSession::errorChanged,
                        &EmbeddedAWSBrowserSession::preparingSignupChanged})
        connect(session_.get(), signal, this, &EmbeddedAWSBrowserView::refresh);
    connect(session_->webView(), &QWebEngineView::urlChanged, this, &EmbeddedAWSBrowserView::refresh);
    refresh();
}

EmbeddedAWSBrowserView::~EmbeddedAWSBrowserView() {
    if (onScreen_) session_->cancel();
}

void EmbeddedAWSBrowserView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous() || onScreen_) return;
    onScreen_ = true;
    // The appearance task: after the window is up, and only for a session never started.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (onScreen_ && !session_->started()) session_->start(session_->startsWithSignup());
        },
        Qt::QueuedConnection);
}

void EmbeddedAWSBrowserView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) restyle();
    QWidget::changeEvent(event);
}

void EmbeddedAWSBrowserView::restyle() {
    if (!spinner_) return;  // still being made
    closeButton_->setIcon(ShellSymbol::icon(QStringLiteral("xmark"), BrandPalette::ink().resolved(*this), 16));
    coverClose_->setIcon(ShellSymbol::icon(QStringLiteral("xmark"), BrandPalette::secondaryInk().resolved(*this), 16));
    WidgetColors::set(spinner_, {QPalette::Highlight}, BrandPalette::accent());
}

void EmbeddedAWSBrowserView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A minimised window is still the person's sign-in.
    if (event->spontaneous() || !onScreen_) return;
    onScreen_ = false;
    session_->cancel();
}

QString EmbeddedAWSBrowserView::hostText() const {
    return capsule_->shownHost();
}

bool EmbeddedAWSBrowserView::showsPadlock() const {
    return capsule_->padlock();
}

bool EmbeddedAWSBrowserView::showsProgress() const {
    return capsule_->loading();
}

double EmbeddedAWSBrowserView::progressFraction() const {
    return clampedProgress(capsule_->progress());
}

QString EmbeddedAWSBrowserView::accessibilityValue() const {
    return capsule_->accessibilityValue();
}

bool EmbeddedAWSBrowserView::showsError() const {
    return !errorBanner_->isHidden();
}

QString EmbeddedAWSBrowserView::errorText() const {
    return errorLabel_->text();
}

bool EmbeddedAWSBrowserView::showsSignupCover() const {
    return !cover_->isHidden();
}

QWidget* EmbeddedAWSBrowserView::capsule() const {
    return capsule_;
}

QAbstractButton* EmbeddedAWSBrowserView::closeButton() const {
    return closeButton_;
}

QAbstractButton* EmbeddedAWSBrowserView::coverCloseButton() const {
    return coverClose_;
}

QPushButton* EmbeddedAWSBrowserView::tryAgainButton() const {
    return tryAgain_;
}

void EmbeddedAWSBrowserView::refresh() {
    const auto& s = *session_;
    // The padlock follows the scheme of the page's current address, never the host text.
    const QUrl current = s.webView()->url();
    const bool padlock = current.isValid() && current.scheme() == QLatin1String("https");
    capsule_->update(s.domain().isEmpty() ? QString::fromUtf8(kConnecting) : s.domain(), padlock, s.loading(),
                     s.loadProgress());
    errorLabel_->setText(s.error().value_or(QString()));
    errorBanner_->setVisible(s.error().has_value());
    cover_->setVisible(s.preparingSignup());
    layoutOverlays();
}

void EmbeddedAWSBrowserView::tryAgain() {
    // The banner goes at once; a new failure of the reload shows it again.
    session_->setError(std::nullopt);
    session_->webView()->reload();
}

void EmbeddedAWSBrowserView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutOverlays();
}

void EmbeddedAWSBrowserView::layoutOverlays() {
    surface_->setGeometry(rect());
    capsule_->setMaximumWidth(std::max(0, width() - 24 - 2 * kCapsuleSidePadding));
    errorBanner_->setMaximumWidth(std::max(0, width() - 24));
    topBar_->setGeometry(0, 0, width(), topBar_->sizeHint().height());
    topBar_->layout()->activate();
    // Only the bar's own controls take clicks; the page shows and works around them.
    QRegion region(capsule_->geometry());
    region += closeButton_->geometry();
    if (!errorBanner_->isHidden()) region += errorBanner_->geometry();
    topBar_->setMask(region);
    topBar_->raise();
    cover_->setGeometry(rect());
    coverClose_->move(width() - 12 - coverClose_->width(), 12);
    coverClose_->raise();
    cover_->raise();
}

}  // namespace kelvo
