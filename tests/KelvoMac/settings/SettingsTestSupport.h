// Helpers of the settings tests: events run until quiet, the window's alerts answered as a person
// would, and screenshots kept as test artefacts.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QString>
#include <QTest>
#include <QWidget>
#include <cmath>
#include <functional>
#include <ostream>

#include "KelvoMac/shell/ShellDialog.h"

// Readable texts in test failures.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace kelvo::settingstest {

// Runs what the event loop has queued (model observers refresh on the next turn).
inline void settle() {
    for (int i = 0; i < 5; ++i) {
        QApplication::sendPostedEvents();
        QApplication::processEvents();
    }
}

// The alert open now with this name, after the loop has run.
inline QMessageBox* openAlert(const QString& name) {
    settle();
    return ShellDialog::find(name);
}

// Presses the alert's button with this label.
inline void answer(QMessageBox* alert, const QString& label) {
    for (auto* button : alert->buttons()) {
        if (button->text() == label) {
            QTest::mouseClick(button, Qt::LeftButton);
            settle();
            return;
        }
    }
    ADD_FAILURE() << "no button " << label.toStdString();
}

inline QStringList buttonTexts(QMessageBox* alert) {
    QStringList texts;
    for (int i = 0;; ++i) {
        auto* button = alert->findChild<QAbstractButton*>(QStringLiteral("button%1").arg(i));
        if (!button) break;
        texts << button->text();
    }
    return texts;
}

inline void click(QWidget* widget) {
    ASSERT_NE(widget, nullptr);
    ASSERT_TRUE(widget->isVisible()) << widget->objectName().toStdString();
    QTest::mouseClick(widget, Qt::LeftButton);
    settle();
}

// Runs the loop until `done()` holds (animations run on real time); false after `seconds` of real
// time, a last guard far above what any machine needs.
inline bool spinUntil(const std::function<bool()>& done, double seconds = 60) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done()) {
        if (elapsed.elapsed() > static_cast<qint64>(seconds * 1000)) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The disclosure chevron has finished turning to `degrees`.
template <typename Header>
bool spinUntilAngle(Header* header, double degrees) {
    return spinUntil([&] { return std::abs(header->chevronAngle() - degrees) < 0.01; });
}

// Saves the widget as a PNG under the build's test artefacts.
inline void screenshot(QWidget* widget, const QString& name) {
    QString dir = qEnvironmentVariable("KELVO_TEST_ARTIFACTS");
    if (dir.isEmpty()) dir = QDir::current().absoluteFilePath(QStringLiteral("artifacts/settings"));
    QDir().mkpath(dir);
    widget->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

}  // namespace kelvo::settingstest
