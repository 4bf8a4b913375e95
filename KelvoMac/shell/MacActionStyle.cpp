#include "KelvoMac/shell/MacActionStyle.h"

#include <QAbstractButton>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariant>

#include "KelvoMac/shell/BrandPalette.h"

namespace kelvo {

namespace {
constexpr const char* kKindProperty = "kelvoActionKind";
enum Kind { primaryKind = 1, secondaryKind = 2 };

int kindOf(const QAbstractButton* button) {
    return button->property(kKindProperty).toInt();
}

// Paints the capsule and the label in place of the platform style, so both looks are the same on
// every desktop theme.
class ActionPainter final : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint) return false;
        auto* button = static_cast<QAbstractButton*>(watched);
        paint(button);
        return true;
    }

private:
    static void paint(QAbstractButton* button) {
        const MacActionColors colors = macActionColors(button);
        QPainter painter(button);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF bounds = QRectF(button->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const qreal radius = bounds.height() / 2;
        QColor fill = colors.background;
        if (button->isDown())
            fill = fill.darker(115);
        else if (button->underMouse() && button->isEnabled())
            fill = fill.lighter(kindOf(button) == primaryKind ? 108 : 130);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(bounds, radius, radius);
        if (kindOf(button) == secondaryKind) {
            QColor border = BrandPalette::ink().resolved(*button);
            border.setAlphaF(0.18);
            painter.setPen(QPen(border, 1));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(bounds, radius, radius);
        }
        if (button->hasFocus()) {
            QColor ring = BrandPalette::accent().resolved(*button);
            ring.setAlphaF(0.6);
            painter.setPen(QPen(ring, 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(bounds.adjusted(1, 1, -1, -1), radius - 1, radius - 1);
        }

        // Icon and text, centred together.
        const QString text = button->text();
        const QIcon icon = button->icon();
        const QSize iconSize = icon.isNull() ? QSize() : button->iconSize();
        const QFontMetrics metrics(button->font());
        const int spacing = (!text.isEmpty() && !icon.isNull()) ? 6 : 0;
        const int textWidth = text.isEmpty() ? 0 : metrics.horizontalAdvance(text);
        const int total = iconSize.width() + spacing + textWidth;
        int x = (button->width() - total) / 2;
        if (!icon.isNull()) {
            const QPixmap pixmap = icon.pixmap(iconSize, button->devicePixelRatioF());
            // Tint the symbol like the label.
            QPixmap tinted(pixmap.size());
            tinted.setDevicePixelRatio(pixmap.devicePixelRatio());
            tinted.fill(Qt::transparent);
            QPainter tint(&tinted);
            tint.drawPixmap(0, 0, pixmap);
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            tint.fillRect(tinted.rect(), colors.label);
            tint.end();
            painter.drawPixmap(x, (button->height() - iconSize.height()) / 2, tinted);
            x += iconSize.width() + spacing;
        }
        if (!text.isEmpty()) {
            painter.setPen(colors.label);
            painter.setFont(button->font());
            painter.drawText(QRect(x, 0, textWidth + 1, button->height()), Qt::AlignVCenter | Qt::AlignLeft, text);
        }
    }
};

void applyKind(QAbstractButton* button, Kind kind, MacControlSize size) {
    if (!button->property(kKindProperty).isValid()) button->installEventFilter(new ActionPainter(button));
    button->setProperty(kKindProperty, static_cast<int>(kind));
    button->setAttribute(Qt::WA_Hover);
    button->setCursor(Qt::PointingHandCursor);
    const int height = size == MacControlSize::large ? 36 : 28;
    button->setMinimumHeight(height);
    if (button->minimumWidth() < height) button->setMinimumWidth(height);
    button->update();
}
}  // namespace

void MacPrimaryAction::apply(QAbstractButton* button, MacControlSize size) {
    applyKind(button, primaryKind, size);
}

void MacSecondaryAction::apply(QAbstractButton* button, MacControlSize size) {
    applyKind(button, secondaryKind, size);
}

MacActionColors macActionColors(const QAbstractButton* button) {
    const bool enabled = button->isEnabled();
    if (kindOf(button) == primaryKind) {
        // The tint stays when disabled (also in an inactive window); only the label fades.
        return {BrandPalette::actionTint().light(),
                enabled ? BrandPalette::actionLabel().light() : BrandPalette::secondaryInk().resolved(*button)};
    }
    QColor background = BrandPalette::ink().resolved(*button);
    background.setAlphaF(0.07);
    return {background,
            enabled ? BrandPalette::ink().resolved(*button) : BrandPalette::secondaryInk().resolved(*button)};
}

}  // namespace kelvo
