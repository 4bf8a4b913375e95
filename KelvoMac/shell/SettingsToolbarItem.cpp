#include "KelvoMac/shell/SettingsToolbarItem.h"

#include <QEvent>
#include <QFont>
#include <QPainter>

#include "KelvoMac/shell/BrandPalette.h"
#include "KelvoMac/shell/ShellSymbol.h"

namespace kelvo {

namespace {
constexpr int kIconSize = 18;
constexpr int kHorizontalPadding = 8;
constexpr int kVerticalPadding = 4;
constexpr int kBadgeSize = 20;
}  // namespace

SettingsToolbarItem::SettingsToolbarItem(bool showUpdate, std::function<void()> action, QWidget* parent)
    : QToolButton(parent), action_(std::move(action)) {
    setObjectName(QStringLiteral("SettingsButton"));
    setProperty("toolbarItemIdentifier", QString::fromLatin1(kItemIdentifier));
    setToolTip(QStringLiteral("Settings"));
    setAutoRaise(true);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setIconSize(QSize(kIconSize, kIconSize));
    refreshIcon();
    showUpdate_ = !showUpdate;  // so that the first set applies the label
    setShowUpdate(showUpdate);
    connect(this, &QToolButton::clicked, this, [this] {
        if (action_) action_();
    });
}

void SettingsToolbarItem::setShowUpdate(bool show) {
    if (show == showUpdate_) return;
    showUpdate_ = show;
    setAccessibleName(show ? QStringLiteral("Settings, 1 update available") : QStringLiteral("Settings"));
    update();
}

QSize SettingsToolbarItem::sizeHint() const {
    // Room for the badge, which hangs over the top-trailing corner.
    return {kIconSize + 2 * kHorizontalPadding + 12, kIconSize + 2 * kVerticalPadding + 10};
}

void SettingsToolbarItem::refreshIcon() {
    setIcon(ShellSymbol::icon(QStringLiteral("gearshape"), BrandPalette::ink().resolved(*this), kIconSize));
}

void SettingsToolbarItem::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) refreshIcon();
    QToolButton::changeEvent(event);
}

void SettingsToolbarItem::paintEvent(QPaintEvent* event) {
    QToolButton::paintEvent(event);
    if (!showUpdate_) return;
    // The badge: a red circle with a white "1", 4 points right of and 2 points above the icon's
    // top-trailing corner.
    const QRect iconRect((width() - kIconSize) / 2, (height() - kIconSize) / 2, kIconSize, kIconSize);
    QRect badge(0, 0, kBadgeSize, kBadgeSize);
    badge.moveCenter(QPoint(iconRect.right() + 4, iconRect.top() - 2));
    badge.moveTop(qMax(0, badge.top()));
    badge.moveRight(qMin(width() - 1, badge.right()));
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xFF, 0x3B, 0x30));
    painter.drawEllipse(badge);
    QFont font = this->font();
    font.setPixelSize(12);
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(badge, Qt::AlignCenter, QStringLiteral("1"));
}

}  // namespace kelvo
