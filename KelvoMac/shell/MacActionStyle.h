// The two button looks of the window: the one prominent action of a screen (a capsule in the
// action tint with a black label) and secondary actions (a bordered capsule in the ink colour).
// Applied to existing buttons; they keep their own behaviour and accessibility.
#pragma once

#include <QColor>

class QAbstractButton;

namespace kelvo {

enum class MacControlSize { regular, large };

class MacPrimaryAction {
public:
    static void apply(QAbstractButton* button, MacControlSize size = MacControlSize::regular);
};

class MacSecondaryAction {
public:
    static void apply(QAbstractButton* button, MacControlSize size = MacControlSize::regular);
};

// What a styled button draws now; for tests and screenshots.
struct MacActionColors {
    QColor background;
    QColor label;
};
MacActionColors macActionColors(const QAbstractButton* button);

}  // namespace kelvo
