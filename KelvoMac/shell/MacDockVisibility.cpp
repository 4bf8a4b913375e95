#include "KelvoMac/shell/MacDockVisibility.h"

#include <QEvent>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <chrono>

#include "Platform/app/UserDefaults.h"

namespace kelvo {

MacDockVisibility::MacDockVisibility(QWidget* window, UserDefaults& defaults, SleepScheduler& scheduler, bool uiTesting)
    : QObject(window), window_(window), defaults_(defaults), uiTesting_(uiTesting), timer_(scheduler) {
    window->installEventFilter(this);
    if (window->isVisible()) schedule();
}

bool MacDockVisibility::eventFilter(QObject* watched, QEvent* event) {
    // Every showing of the window schedules one more check; once the flag is set it ends at once.
    if (watched == window_.data() && event->type() == QEvent::Show && !event->spontaneous()) schedule();
    return false;
}

void MacDockVisibility::schedule() {
    // The timer dies with this object, so a check never runs for a window that is gone.
    timer_.start(std::chrono::seconds(1), [this] { compactMainWindowIfNeeded(); });
}

void MacDockVisibility::compactMainWindowIfNeeded() {
    if (defaults_.boolean(kCompactSizeKey).value_or(false)) return;
    if (uiTesting_) return;
    QWidget* window = window_.data();
    if (window == nullptr || !window->isVisible()) return;
    // A full-screen window is left alone and the flag stays unset, so a later showing tries again.
    if (window->isFullScreen()) return;
    // The flag is written before the resize, so a resize that never completes is not retried.
    defaults_.setBoolean(kCompactSizeKey, true);
    QPointer<MacDockVisibility> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self) self->compactMainWindow();
    });
}

QPoint MacDockVisibility::placedOrigin(int x, int top, QSize frameSize, const QRect& visible) {
    const int placedX = std::max(visible.left(), std::min(x, visible.left() + visible.width() - frameSize.width()));
    // Screen coordinates grow downwards here: staying above the visible bottom wins over staying
    // below its top.
    const int bottomLimit = visible.top() + visible.height() - frameSize.height();
    const int placedY = std::min(bottomLimit, std::max(top, visible.top()));
    return {placedX, placedY};
}

void MacDockVisibility::compactMainWindow() {
    QWidget* window = window_.data();
    if (window == nullptr) return;
    const int top = window->frameGeometry().top();
    window->resize(kCompactContentSize);
    const QRect frame = window->frameGeometry();
    QPoint origin(frame.left(), top);
    if (QScreen* screen = window->screen()) {
        origin = placedOrigin(frame.left(), top, frame.size(), screen->availableGeometry());
    }
    // move() places a window by its frame.
    window->move(origin);
}

}  // namespace kelvo
