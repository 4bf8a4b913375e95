/*
 * Helpers the window tests use to run the event loop, to move a VirtualSleepScheduler's virtual
 * time while waiting, and to save grabs as PNG files. They also read colours out of grabbed
 * images: which list rows stand out from the empty area, the contrast ratio of two colours, and
 * the most contrasting pixel in a region. The colour helpers work on a grab of a root widget and
 * map widget coordinates into it, and those taking an image scale by its device pixel ratio.
 */
#include "tests/KelvoMac/shell/ShellTestSupport.h"

#include <QColor>
#include <algorithm>
#include <cmath>

#include "KelvoMac/shell/MacAppearance.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "tests/KelvoMac/shell/ShellTestApp.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QListWidget>
#include <QPalette>
#include <QPixmap>
#include <QStyle>
#include <QTimer>
#include <QWidget>
#include <cstdlib>

namespace kelvo::test {

bool spinUntil(const std::function<bool()>& done, double seconds) {
    return spinEventsUntil(done, seconds);
}

void drainEvents() {
    // Five passes rather than one, so events posted while earlier ones are handled run too; it
    // never waits for new events to arrive.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool settleUntil(VirtualSleepScheduler& scheduler, const std::function<bool()>& done, std::chrono::milliseconds step,
                 std::chrono::seconds limit, double guardSeconds) {
    // The deadline is in virtual time, and each round first advances it by step: with the defaults
    // of 100 ms and 60 s, that is at most 600 rounds however slow the machine is.
    const auto end = scheduler.clock().continuous() + limit;
    bool reached = false;
    spinEventsUntil(
        [&] {
            scheduler.advance(step);
            reached = done();
            // Stopping on the virtual deadline leaves reached false, and the real-time guard's
            // result is ignored because reached already holds the last answer of done().
            return reached || scheduler.clock().continuous() >= end;
        },
        guardSeconds);
    return reached;
}

QString saveScreenshot(QWidget* widget, const QString& name) {
    const QString path = QDir(artifactDir()).filePath(name + QStringLiteral(".png"));
    widget->grab().save(path);
    return path;
}

QStringList highlightedRows(QListWidget* list) {
    // The whole window, so that what shows through the list's transparent rows is drawn too.
    QWidget* window = list->window();
    const QImage image = window->grab().toImage();
    QStringList rows;
    // An empty list has no last row to measure against, so no rows are returned.
    if (list->count() == 0) return rows;
    QWidget* viewport = list->viewport();
    const QRect last = list->visualItemRect(list->item(list->count() - 1));
    // The reference colour is sampled 2 pixels above the viewport's bottom, so at least 4 free
    // pixels below the last row keep that sample off every row.
    EXPECT_LT(last.bottom() + 4, viewport->height()) << "the list has no empty area to compare with";
    // Right of the rows' content (their trailing lock symbol included), at mid height.
    const int x = last.right() - 3;
    const auto sample = [&](int y) { return image.pixelColor(viewport->mapTo(window, QPoint(x, y))); };
    const QColor empty = sample(viewport->height() - 2);
    for (int i = 0; i < list->count(); ++i) {
        const QColor seen = sample(list->visualItemRect(list->item(i)).center().y());
        // Sum of the channel differences: a row 12 darker in each channel gives 36 and counts, one
        // 9 darker gives 27 and does not.
        const int difference = std::abs(seen.red() - empty.red()) + std::abs(seen.green() - empty.green()) +
                               std::abs(seen.blue() - empty.blue());
        if (difference >= 30) rows << list->item(i)->data(Qt::UserRole).toString();
    }
    return rows;
}

void useDarkPalette(bool dark) {
    if (!dark) {
        // Light mode restores the style's own standard palette, not whatever palette the
        // application had before.
        QApplication::setPalette(QApplication::style()->standardPalette());
        return;
    }
    QApplication::setPalette(MacAppearance::darkPalette());
}

double contrastRatio(const QColor& a, const QColor& b) {
    auto luminance = [](const QColor& c) {
        // Each sRGB channel is linearised, by a straight division below 0.03928 and by the 2.4
        // power curve above it, then weighted into a relative luminance.
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    // Black on white gives (1 + 0.05) / (0 + 0.05) = 21, and two equal colours give 1, whatever
    // the argument order.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor shownColor(const QImage& shown, const QWidget* root, const QWidget* widget, QPoint at) {
    // The point is mapped to root's logical coordinates, then scaled to image pixels: at ratio 2,
    // point (10, 5) of a widget placed at (100, 0) reads pixel (220, 10).
    return shown.pixelColor(widget->mapTo(root, at) * shown.devicePixelRatio());
}

QColor drawnInk(const QImage& shown, const QWidget* root, const QWidget* widget, const QColor& behind, QRect within) {
    const double ratio = shown.devicePixelRatio();
    if (within.isEmpty()) within = widget->rect();
    // The area is scaled like shownColor's point and clipped to the image, so any part of the
    // widget outside the grab is skipped.
    const QRect area =
        QRect(widget->mapTo(root, within.topLeft()) * ratio, within.size() * ratio).intersected(shown.rect());
    QColor ink = behind;
    // Starting at 1, the lowest ratio, a pixel must differ in luminance from behind to win; if
    // none does, behind itself is returned, and ties keep the first pixel in row order.
    double strongest = 1;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor seen = shown.pixelColor(x, y);
            const double contrast = contrastRatio(seen, behind);
            if (contrast > strongest) {
                strongest = contrast;
                ink = seen;
            }
        }
    }
    return ink;
}

}  // namespace kelvo::test
