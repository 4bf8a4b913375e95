// The main window's one-time size rule: about a second after the window is first shown on this
// installation, its content becomes the compact 880 × 700 with the top edge kept and the window
// kept on screen. Linux has no Dock, so showing or hiding a Dock icon has no counterpart here.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>

#include "Platform/app/SleepScheduler.h"

class QWidget;

namespace kelvo {

class UserDefaults;

class MacDockVisibility : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kCompactSizeKey = "compactMainWindowSizeV2";
    static constexpr QSize kCompactContentSize{880, 700};

    MacDockVisibility(QWidget* window, UserDefaults& defaults, SleepScheduler& scheduler, bool uiTesting);

    // Where a frame of `frameSize` whose top edge was at `top` lands inside `visible`: the top
    // kept, then moved up, down, left or right to stay inside; a frame larger than `visible`
    // keeps its bottom-left corner on the visible bottom-left corner.
    static QPoint placedOrigin(int x, int top, QSize frameSize, const QRect& visible);

    // Runs the delayed check now (the timer's work).
    void compactMainWindowIfNeeded();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void schedule();
    void compactMainWindow();

    QPointer<QWidget> window_;
    UserDefaults& defaults_;
    bool uiTesting_;
    ScopedTimer timer_;
};

}  // namespace kelvo
