// Shared helpers of the window tests: a QApplication for every test binary, running the event
// loop until a condition holds, and saving screenshots as test artefacts.
#pragma once

#include <QCoreApplication>
#include <QRect>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <ostream>

#include "tests/Platform/app/TaskAwait.h"

class QColor;
class QImage;
class QPoint;
class QListWidget;
class QWidget;

namespace kelvo {
class VirtualSleepScheduler;
}

// Readable texts in test failures.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace kelvo::test {

// Runs the pending events of the loop until it is quiet.
void drainEvents();

// Runs the event loop until `done()` holds, moving `scheduler`'s virtual time on by `step` each
// round: for a window whose model waits on virtual time while its animations and the window
// system take real time. False when `done()` still fails after `limit` of virtual time (a busy
// machine only makes the rounds slower), or after `guardSeconds` of real time, the last guard.
bool settleUntil(VirtualSleepScheduler& scheduler, const std::function<bool()>& done,
                 std::chrono::milliseconds step = std::chrono::milliseconds(100),
                 std::chrono::seconds limit = std::chrono::seconds(60), double guardSeconds = kLastGuardSeconds);

// Saves `widget` as PNG under the build's test-artifacts/shell folder and returns the path.
QString saveScreenshot(QWidget* widget, const QString& name);

// The rows of `list` whose background, as the window shows it, stands out from the list's empty
// area below its last row, each as its Qt::UserRole text (the list must be taller than its rows).
QStringList highlightedRows(QListWidget* list);

// Switches the application's palette to dark or back to light.
void useDarkPalette(bool dark);

// The contrast ratio of two opaque colours as readability guidelines define it (1 to 21; body
// text wants at least 4.5).
double contrastRatio(const QColor& a, const QColor& b);

// The colour shown at `at` of `widget` (in its own coordinates) in `shown`, a grab of `root`.
QColor shownColor(const QImage& shown, const QWidget* root, const QWidget* widget, QPoint at);

// A text's ink as drawn: of the pixels `widget` covers in `shown` (a grab of `root`), the one of
// most contrast with `behind`. Strokes thinner than a pixel never reach the colour set for them.
// `area` (in the widget's coordinates) limits the search, e.g. to inside a field's frame.
QColor drawnInk(const QImage& shown, const QWidget* root, const QWidget* widget, const QColor& behind, QRect area = {});

}  // namespace kelvo::test
