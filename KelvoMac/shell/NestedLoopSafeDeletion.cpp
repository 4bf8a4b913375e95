#include "KelvoMac/shell/NestedLoopSafeDeletion.h"

#include <QCoreApplication>
#include <QDialog>
#include <QMenu>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWidget>

namespace kelvo {

namespace {
// Checks again a little later while a loop above the window's level still runs: the loops inside
// the window were told to end, so that is soon; an unrelated one (a question of the main window's)
// may stay open for long, and a check on every turn of it would keep a core busy meanwhile.
constexpr int recheckMilliseconds = 50;

void deleteWhenBackAt(QPointer<QWidget> window, int openLevel) {
    if (!window) return;
    if (NestedLoopSafeDeletion::currentLevel() > openLevel) {
        QTimer::singleShot(recheckMilliseconds, QCoreApplication::instance(),
                           [window, openLevel] { deleteWhenBackAt(window, openLevel); });
        return;
    }
    // Every loop started inside the window has returned (loops nest): nothing of it is on a stack.
    delete window.data();
}
}  // namespace

int NestedLoopSafeDeletion::currentLevel() {
    return QThread::currentThread()->loopLevel();
}

void NestedLoopSafeDeletion::closeAndDelete(QWidget* window, int openLevel) {
    if (!window) return;
    window->hide();
    // Innermost first: a question asked from inside a dialog ends before the dialog itself.
    const QList<QWidget*> inside = window->findChildren<QWidget*>();
    for (auto it = inside.rbegin(); it != inside.rend(); ++it) {
        QPointer<QWidget> widget = *it;
        if (!widget || !widget->isVisible()) continue;
        if (auto* menu = qobject_cast<QMenu*>(widget.data())) {
            menu->hide();  // ends QMenu::exec
        } else if (auto* dialog = qobject_cast<QDialog*>(widget.data())) {
            dialog->reject();  // ends QDialog::exec
        }
    }
    // Never deleted from here: this may run inside one of those loops, which only end once control
    // returns to them.
    QTimer::singleShot(0, QCoreApplication::instance(),
                       [target = QPointer<QWidget>(window), openLevel] { deleteWhenBackAt(target, openLevel); });
}

}  // namespace kelvo
