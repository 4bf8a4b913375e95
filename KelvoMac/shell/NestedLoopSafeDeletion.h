// Deleting a window that the model closes, without pulling objects out from under an event loop
// that runs inside it. Qt's own dialogs run nested loops with objects on the stack (a file
// dialog's "Do you want to replace it?" question, its file list's context menu, a tool button's
// menu); a window deleted while such a loop runs (a deleteLater delivered inside that loop) frees
// those stack objects with it. So the window is closed first, everything open inside it is closed
// too (which ends those loops), and the window is deleted only once the thread's loop level is
// back where it was when the window was opened.
#pragma once

class QWidget;

namespace kelvo {

class NestedLoopSafeDeletion {
public:
    // The current thread's event-loop level: record it when the window opens.
    static int currentLevel();
    // Hides `window`, hides the menus and rejects the dialogs open inside it (innermost first), and
    // deletes it from the event loop once no loop above `openLevel` runs any more.
    static void closeAndDelete(QWidget* window, int openLevel);
};

}  // namespace kelvo
