#include "KelvoMac/shell/ShellText.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QPalette>

namespace kelvo {

namespace {
const QString kFollowerName = QStringLiteral("kelvoLabelColorFollower");

// Gives its label the colour of the application's appearance again whenever the palette changes (a
// switch of the desktop's appearance reaches every widget as one).
class LabelColorFollower final : public QObject {
public:
    LabelColorFollower(QLabel* label, const BrandColor& color) : QObject(label), label_(label), color_(color) {
        setObjectName(kFollowerName);
        label->installEventFilter(this);
    }
    void follow(const BrandColor& color) {
        color_ = color;
        apply();
    }
    void apply() {
        // The application's appearance: the label's own text colour is set here, and a widget under
        // a style sheet takes no palette from its parent.
        const QColor color = color_.resolved(appearanceOf(QApplication::palette(label_)));
        if (label_->palette().color(QPalette::WindowText) != color || label_->palette().color(QPalette::Text) != color)
            ShellText::setColor(label_, color);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::PaletteChange) apply();
        return false;
    }

private:
    QLabel* label_;
    BrandColor color_;
};
}  // namespace

QFont ShellText::font(TextStyle style, QFont::Weight weight) {
    QFont font = QApplication::font();
    const qreal body = font.pointSizeF() > 0 ? font.pointSizeF() : 10;
    // Sizes relative to the body text, in the proportions of the usual type ramp (body 13).
    qreal factor = 1.0;
    switch (style) {
        case TextStyle::largeTitle: factor = 26.0 / 13; break;
        case TextStyle::title: factor = 22.0 / 13; break;
        case TextStyle::title3: factor = 15.0 / 13; break;
        case TextStyle::headline:
            factor = 1.0;
            weight = std::max(weight, QFont::DemiBold);
            break;
        case TextStyle::body: factor = 1.0; break;
        case TextStyle::callout: factor = 12.0 / 13; break;
        case TextStyle::footnote: factor = 10.0 / 13; break;
        case TextStyle::caption: factor = 10.0 / 13; break;
    }
    font.setPointSizeF(body * factor);
    font.setWeight(weight);
    return font;
}

QFont ShellText::sized(qreal size, QFont::Weight weight, qreal tracking) {
    QFont font = QApplication::font();
    // The screens' sizes are in device-independent pixels.
    font.setPixelSize(qRound(size));
    font.setWeight(weight);
    if (tracking != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
    return font;
}

void ShellText::setColor(QLabel* label, const QColor& color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    label->setPalette(palette);
}

void ShellText::setColor(QLabel* label, const BrandColor& color) {
    if (auto* found = label->findChild<QObject*>(kFollowerName, Qt::FindDirectChildrenOnly)) {
        static_cast<LabelColorFollower*>(found)->follow(color);
        return;
    }
    (new LabelColorFollower(label, color))->apply();
}

}  // namespace kelvo
