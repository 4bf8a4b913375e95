// The window's alerts, shown without a nested event loop: a coroutine awaits the button the user
// pressed.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <optional>

#include <qcoro/qcorotask.h>

class QWidget;

namespace kelvo {

class ShellDialog {
public:
    struct Button {
        QString text;
        QMessageBox::ButtonRole role;
    };

    // Shows an alert with `title` as its message text, `message` as its informative text (none
    // when empty) and the buttons in order; returns the index of the pressed button, or -1 when
    // it was dismissed otherwise. `defaultIndex` is the button Return presses.
    static QCoro::Task<int> ask(QWidget* parent, QString objectName, QString title, QString message,
                                QList<Button> buttons, int defaultIndex);
    // The same with one or two buttons given one by one (no braced lists inside coroutines: GCC 12
    // mishandles their arrays in a coroutine frame).
    static QCoro::Task<int> ask(QWidget* parent, QString objectName, QString title, QString message, Button first,
                                std::optional<Button> second, int defaultIndex);

    // The alert open now with this object name, if any (tests and the screenshot tour press its
    // buttons).
    static QMessageBox* find(const QString& objectName);
};

}  // namespace kelvo
