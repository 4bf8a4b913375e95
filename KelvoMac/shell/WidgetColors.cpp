#include "KelvoMac/shell/WidgetColors.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <utility>
#include <vector>

namespace kelvo {

namespace {
const QString kBindingName = QStringLiteral("kelvoWidgetColors");
constexpr QPalette::ColorGroup kGroups[] = {QPalette::Active, QPalette::Inactive, QPalette::Disabled};

// Holds a widget's colours and gives them to its palette again whenever that palette changes.
class ColorBinding final : public QObject {
public:
    explicit ColorBinding(QWidget* widget) : QObject(widget), widget_(widget) {
        setObjectName(kBindingName);
        widget->installEventFilter(this);
    }

    void set(QPalette::ColorRole role, const BrandColor& color) {
        for (auto& entry : colors_) {
            if (entry.first == role) {
                entry.second = color;
                return;
            }
        }
        colors_.emplace_back(role, color);
    }

    void apply() {
        const Appearance appearance = WidgetColors::appearanceFor(*widget_);
        QPalette palette = widget_->palette();
        bool changed = false;
        for (const auto& [role, color] : colors_) {
            const QColor wanted = color.resolved(appearance);
            for (QPalette::ColorGroup group : kGroups) {
                if (palette.color(group, role) == wanted && palette.isBrushSet(group, role)) continue;
                palette.setColor(group, role, wanted);
                changed = true;
            }
        }
        // Setting the palette sends another change, which finds every colour in place.
        if (changed) widget_->setPalette(palette);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::PaletteChange) apply();
        return false;
    }

private:
    QWidget* widget_;
    std::vector<std::pair<QPalette::ColorRole, BrandColor>> colors_;
};
}  // namespace

void WidgetColors::set(QWidget* widget, std::initializer_list<QPalette::ColorRole> roles, const BrandColor& color) {
    auto* binding = static_cast<ColorBinding*>(widget->findChild<QObject*>(kBindingName, Qt::FindDirectChildrenOnly));
    if (!binding) binding = new ColorBinding(widget);
    for (QPalette::ColorRole role : roles) binding->set(role, color);
    binding->apply();
}

Appearance WidgetColors::appearanceFor(const QWidget& widget) {
    return appearanceOf(QApplication::palette(&widget));
}

}  // namespace kelvo
