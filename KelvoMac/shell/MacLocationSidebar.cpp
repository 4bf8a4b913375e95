#include "KelvoMac/shell/MacLocationSidebar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include "KelvoMac/shell/BrandPalette.h"
#include "KelvoMac/shell/MacLocationSearch.h"
#include "KelvoMac/shell/ShellSymbol.h"
#include "KelvoMac/shell/ShellText.h"

namespace kelvo {

namespace {
const QColor kSystemGreen(0x34, 0xC7, 0x59);
// The "Connected" text: the system green reads on dark rows only; on a light row, selected or not,
// a deeper green keeps 4.5:1. Drawn semi-bold: regular strokes at caption size are thinner than a
// pixel and never reach their colour.
const BrandColor kConnectedText(QColor(0x1B, 0x6B, 0x33), kSystemGreen);
// Secondary text on the selection: the secondary ink reads at 4.5:1 on the sidebar, not on the
// selection's tint.
const BrandColor kChosenSecondaryText(QColor(0x48, 0x48, 0x48), QColor(0xBD, 0xBD, 0xBD));
// Marks the row of the model's region; the highlight follows this, not the list's own selection,
// which a click changes before the model has taken the choice.
constexpr int kLocationSidebarChosenRole = Qt::UserRole + 1;

// Draws only the selection behind a row (the row's widget draws its content): a rounded, neutral
// tint as sidebars show their selected row, darker on light and lighter on dark.
class LocationSidebarRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        if (!index.data(kLocationSidebarChosenRole).toBool()) return;
        // The sidebar's appearance: the list's own palette is its style sheet's (a transparent
        // background), and a disabled row's is the disabled group, neither tells light from dark.
        const QWidget* list = option.widget;
        const QWidget* sidebar = list && list->parentWidget() ? list->parentWidget() : list;
        QPalette palette = sidebar ? sidebar->palette() : option.palette;
        palette.setCurrentColorGroup(QPalette::Active);
        const bool dark = appearanceOf(palette) == Appearance::dark;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(dark ? QColor(255, 255, 255, 36) : QColor(0, 0, 0, 28));
        painter->drawRoundedRect(QRectF(option.rect).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        painter->restore();
    }
};
}  // namespace

MacLocationSidebar::MacLocationSidebar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("locationsSidebar"));
    setMinimumWidth(260);
    setMaximumWidth(340);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* searchBar = new QWidget(this);
    auto* searchLayout = new QHBoxLayout(searchBar);
    searchLayout->setContentsMargins(12, 12, 12, 12);
    searchField_ = new MacLocationSearch(searchBar);
    searchLayout->addWidget(searchField_);
    layout->addWidget(searchBar);

    header_ = new QLabel(QStringLiteral("Locations"), this);
    header_->setObjectName(QStringLiteral("locationsHeader"));
    header_->setFont(ShellText::font(TextStyle::caption, QFont::DemiBold));
    header_->setContentsMargins(18, 4, 12, 4);
    layout->addWidget(header_);

    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("locationsList"));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setAttribute(Qt::WA_MacShowFocusRect, false);
    list_->viewport()->setAutoFillBackground(false);
    list_->setAutoFillBackground(false);
    list_->setStyleSheet(QStringLiteral("QListWidget { background: transparent; padding: 0 8px; }"));
    list_->setItemDelegate(new LocationSidebarRowDelegate(list_));
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    layout->addWidget(list_, 1);

    footer_ = new QWidget(this);
    auto* footerLayout = new QVBoxLayout(footer_);
    footerLayout->setContentsMargins(16, 12, 16, 12);
    footerLayout->setSpacing(8);
    error_ = new QLabel(footer_);
    error_->setObjectName(QStringLiteral("locationError"));
    error_->setFont(ShellText::font(TextStyle::caption));
    error_->setWordWrap(true);
    retry_ = new QPushButton(QStringLiteral("Retry"), footer_);
    retry_->setObjectName(QStringLiteral("retryLocations"));
    loading_ = new QProgressBar(footer_);
    loading_->setObjectName(QStringLiteral("locationsLoading"));
    loading_->setRange(0, 0);
    loading_->setTextVisible(false);
    loading_->setFixedSize(64, 6);
    footerLayout->addWidget(error_);
    footerLayout->addWidget(retry_, 0, Qt::AlignLeft);
    footerLayout->addWidget(loading_);
    layout->addWidget(footer_);

    connect(searchField_, &MacLocationSearch::searchChanged, this, [this](const QString& text) {
        search_ = text;
        rebuild();
        Q_EMIT searchChanged(text);
    });
    connect(retry_, &QPushButton::clicked, this, &MacLocationSidebar::retryRequested);
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
        if (rebuilding_) return;
        const auto selected = list_->selectedItems();
        if (selected.isEmpty()) return;
        const QString region = selected.first()->data(Qt::UserRole).toString();
        // The selection shows what the model has accepted: put it back (after this signal) until
        // the model says otherwise.
        QTimer::singleShot(0, this, [this] { rebuild(); });
        Q_EMIT regionChosen(region);
    });
    rebuild();
}

std::vector<VPNLocation> MacLocationSidebar::filteredLocations(const std::vector<VPNLocation>& locations,
                                                               const std::optional<std::string>& connectedRegion,
                                                               const QString& search) {
    std::vector<VPNLocation> kept;
    for (const VPNLocation& location : locations) {
        const bool connected = connectedRegion && location.region == *connectedRegion;
        // No trimming: a search of one space is a search.
        const QString haystack = QString::fromStdString(location.name + " " + location.country);
        if (connected || search.isEmpty() || haystack.contains(search, Qt::CaseInsensitive)) kept.push_back(location);
    }
    return kept;
}

void MacLocationSidebar::setState(State state) {
    state_ = std::move(state);
    rebuild();
}

void MacLocationSidebar::setSearch(const QString& search) {
    if (search == search_) return;
    search_ = search;
    searchField_->sync(search, searchField_->isEnabled());
    rebuild();
}

void MacLocationSidebar::setInteractive(bool interactive) {
    searchField_->sync(search_, interactive);
    list_->setEnabled(interactive);
    setAttribute(Qt::WA_TransparentForMouseEvents, !interactive);
}

QWidget* MacLocationSidebar::makeRow(const VPNLocation& location, bool connected, bool enabled, bool chosen) {
    const QColor secondary = BrandPalette::secondaryInk().resolved(*this);
    const BrandColor& secondaryText = chosen ? kChosenSecondaryText : BrandPalette::secondaryInk();
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("location-") + QString::fromStdString(location.region));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(12);
    auto* globe = new QLabel(row);
    globe->setPixmap(ShellSymbol::pixmap(QStringLiteral("globe"), secondary, 18, devicePixelRatioF()));
    layout->addWidget(globe);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* name = new QLabel(QString::fromStdString(location.name), row);
    name->setFont(ShellText::font(TextStyle::body, QFont::Medium));
    ShellText::setColor(name, enabled ? BrandPalette::ink() : secondaryText);
    texts->addWidget(name);
    if (connected) {
        auto* mark = new QWidget(row);
        auto* markLayout = new QHBoxLayout(mark);
        markLayout->setContentsMargins(0, 0, 0, 0);
        markLayout->setSpacing(5);
        auto* dot = new QLabel(mark);
        QPixmap dotPixmap(6, 6);
        dotPixmap.fill(Qt::transparent);
        {
            QPainter painter(&dotPixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(kSystemGreen);
            painter.drawEllipse(0, 0, 6, 6);
        }
        dot->setPixmap(dotPixmap);
        dot->setAccessibleName(QString());
        auto* label = new QLabel(QStringLiteral("Connected"), mark);
        label->setObjectName(QStringLiteral("connectedLocation-") + QString::fromStdString(location.region));
        label->setFont(ShellText::font(TextStyle::caption, QFont::DemiBold));
        ShellText::setColor(label, kConnectedText);
        markLayout->addWidget(dot);
        markLayout->addWidget(label);
        markLayout->addStretch(1);
        texts->addWidget(mark);
    } else {
        auto* country = new QLabel(QString::fromStdString(location.country), row);
        country->setFont(ShellText::font(TextStyle::caption));
        ShellText::setColor(country, secondaryText);
        texts->addWidget(country);
    }
    layout->addLayout(texts, 1);
    if (!location.available) {
        auto* lock = new QLabel(row);
        lock->setObjectName(QStringLiteral("lock"));
        lock->setPixmap(ShellSymbol::pixmap(QStringLiteral("lock"), secondary, 12, devicePixelRatioF()));
        layout->addWidget(lock);
    }
    return row;
}

void MacLocationSidebar::rebuild() {
    rebuilding_ = true;
    const int scroll = list_->verticalScrollBar() ? list_->verticalScrollBar()->value() : 0;
    list_->clear();
    for (const VPNLocation& location : filteredLocations(state_.locations, state_.connectedRegion, search_)) {
        const bool connected = state_.connectedRegion && location.region == *state_.connectedRegion;
        const bool enabled = location.available && state_.canSwitchLocation;
        auto* item = new QListWidgetItem(list_);
        item->setData(Qt::UserRole, QString::fromStdString(location.region));
        item->setData(Qt::AccessibleTextRole, QString::fromStdString(location.name));
        // A disabled row cannot be selected.
        item->setFlags(enabled ? (Qt::ItemIsEnabled | Qt::ItemIsSelectable) : Qt::NoItemFlags);
        const bool chosen = location.region == state_.selectedRegion;
        QWidget* row = makeRow(location, connected, enabled, chosen);
        item->setSizeHint(row->sizeHint());
        list_->setItemWidget(item, row);
        if (chosen) {
            item->setData(kLocationSidebarChosenRole, true);
            item->setSelected(true);
        }
    }
    list_->verticalScrollBar()->setValue(scroll);

    error_->setText(ShellText::qt(state_.locationError));
    error_->setVisible(state_.locationError.has_value());
    retry_->setVisible(state_.locationError.has_value());
    loading_->setVisible(!state_.locationError && state_.loadingLocations);
    footer_->setVisible(state_.locationError || state_.loadingLocations);
    ShellText::setColor(error_, BrandPalette::secondaryInk());
    ShellText::setColor(header_, BrandPalette::secondaryInk());
    rebuilding_ = false;
}

void MacLocationSidebar::paintEvent(QPaintEvent*) {
    // An opaque grey: white level 0.075 in dark appearance, 0.96 in light.
    QPainter painter(this);
    const int level = qRound(((appearanceOf(*this) == Appearance::dark) ? 0.075 : 0.96) * 255);
    painter.fillRect(rect(), QColor(level, level, level));
}

void MacLocationSidebar::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) rebuild();
    QWidget::changeEvent(event);
}

}  // namespace kelvo
