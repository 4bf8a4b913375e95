// Small text helpers of the window: fonts by the roles the screens use, and label styling.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <exception>
#include <optional>
#include <string>

#include "KelvoMac/shell/BrandColor.h"

class QLabel;
class QWidget;

namespace kelvo {

enum class TextStyle { largeTitle, title, title3, headline, body, callout, footnote, caption };

class ShellText {
public:
    // The application font at the size of a text style (body is the desktop's own size).
    static QFont font(TextStyle style, QFont::Weight weight = QFont::Normal);
    // The application font at a fixed size in device-independent pixels, with a weight and letter
    // tracking (headlines).
    static QFont sized(qreal size, QFont::Weight weight, qreal tracking = 0);
    // The label's text colour: the brand colour of the application's appearance, now and after every
    // change of the appearance or of the label's palette (see WidgetColors).
    static void setColor(QLabel* label, const BrandColor& color);

    static QString qt(const std::string& text) { return QString::fromStdString(text); }
    static QString qt(const std::optional<std::string>& text) {
        return text ? QString::fromStdString(*text) : QString();
    }
    // The sentence a failure shows the user: every error type of the application carries it as
    // its description.
    static QString userFacing(const std::exception& error) { return QString::fromUtf8(error.what()); }
};

}  // namespace kelvo
