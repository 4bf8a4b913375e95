#include "KelvoMac/shell/ShellText.h"

#include <QApplication>
#include <QLabel>

#include "KelvoMac/shell/WidgetColors.h"

namespace kelvo {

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

void ShellText::setColor(QLabel* label, const BrandColor& color) {
    WidgetColors::set(label, {QPalette::WindowText, QPalette::Text}, color);
}

}  // namespace kelvo
