#include "KelvoMac/shell/MacLocationSearch.h"

#include <QEvent>
#include <QSizePolicy>

#include "KelvoMac/shell/BrandPalette.h"

namespace kelvo {

MacLocationSearch::MacLocationSearch(QWidget* parent) : QLineEdit(parent) {
    setPlaceholderText(QStringLiteral("Search"));
    setObjectName(QStringLiteral("locationSearch"));
    setAccessibleName(QStringLiteral("Search locations"));
    setClearButtonEnabled(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(26);
    // No focus ring: the field sits flush in the sidebar.
    setAttribute(Qt::WA_MacShowFocusRect, false);
    connect(this, &QLineEdit::textEdited, this, &MacLocationSearch::searchChanged);
    // The clear button changes the text without an edit signal.
    connect(this, &QLineEdit::textChanged, this, [this](const QString& value) {
        if (value.isEmpty()) Q_EMIT searchChanged(value);
    });
    paintPlaceholder();
}

void MacLocationSearch::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) paintPlaceholder();
    QLineEdit::changeEvent(event);
}

void MacLocationSearch::paintPlaceholder() {
    const QColor color = BrandPalette::secondaryInk().resolved(*this);
    if (palette().color(QPalette::PlaceholderText) == color) return;
    QPalette changed = palette();
    changed.setColor(QPalette::PlaceholderText, color);
    setPalette(changed);
}

void MacLocationSearch::sync(const QString& value, bool enabled) {
    if (text() != value) setText(value);
    if (enabled) {
        setEnabled(true);
        return;
    }
    // End the editing first, so no keystroke lands in a disabled field.
    if (hasFocus()) clearFocus();
    setEnabled(false);
}

}  // namespace kelvo
