#include "tests/KelvoMac/shell/ShellTestSupport.h"

#include "KelvoMac/shell/MacAppearance.h"
#include "tests/KelvoMac/shell/ShellTestApp.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPalette>
#include <QPixmap>
#include <QStyle>
#include <QTimer>
#include <QWidget>

namespace kelvo::test {

bool spinUntil(const std::function<bool()>& done, double seconds) {
    return spinEventsUntil(done, seconds);
}

void drainEvents() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

QString saveScreenshot(QWidget* widget, const QString& name) {
    const QString path = QDir(artifactDir()).filePath(name + QStringLiteral(".png"));
    widget->grab().save(path);
    return path;
}

void useDarkPalette(bool dark) {
    if (!dark) {
        QApplication::setPalette(QApplication::style()->standardPalette());
        return;
    }
    QApplication::setPalette(MacAppearance::darkPalette());
}

}  // namespace kelvo::test
