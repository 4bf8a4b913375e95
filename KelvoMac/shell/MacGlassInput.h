// The background of an input row (a field with its symbol and button): a rounded panel of the
// window's material with a faint inner border.
#pragma once

#include <QWidget>

namespace kelvo {

class MacGlassInput : public QWidget {
    Q_OBJECT
public:
    explicit MacGlassInput(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Groups the glass elements of a screen. Linux desktops draw no shared glass, so the group only
// holds its content.
class MacGlassGroup : public QWidget {
    Q_OBJECT
public:
    explicit MacGlassGroup(QWidget* parent = nullptr) : QWidget(parent) {}
};

}  // namespace kelvo
