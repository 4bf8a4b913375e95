// Shared helpers of the window tests: a QApplication for every test binary, running the event
// loop until a condition holds, and saving screenshots as test artefacts.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <optional>
#include <ostream>
#include <type_traits>

#include <qcoro/qcorotask.h>

class QListWidget;
class QWidget;

// Readable texts in test failures.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace kelvo::test {

// Processes events until `done()` holds; false after about `seconds` of real time. Code under
// test waits on its injected clock, never on this.
bool spinUntil(const std::function<bool()>& done, double seconds = 10);

// Runs the pending events of the loop until it is quiet.
void drainEvents();

// Saves `widget` as PNG under the build's test-artifacts/shell folder and returns the path.
QString saveScreenshot(QWidget* widget, const QString& name);

namespace detail {
template <typename T>
struct Outcome {
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
};
template <typename T>
QCoro::Task<> collect(QCoro::Task<T>& task, Outcome<T>& outcome, QEventLoop& loop) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            outcome.value = true;
        } else {
            outcome.value = co_await task;
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    outcome.done = true;
    loop.quit();
}
}  // namespace detail

// Runs the event loop until `task` has finished; returns its value or rethrows its error.
template <typename T>
T await(QCoro::Task<T>&& task) {
    QEventLoop loop;
    detail::Outcome<T> outcome;
    auto collector = detail::collect(task, outcome, loop);
    if (!outcome.done) loop.exec();
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}

// The rows of `list` whose background, as the window shows it, stands out from the list's empty
// area below its last row, each as its Qt::UserRole text (the list must be taller than its rows).
QStringList highlightedRows(QListWidget* list);

// Switches the application's palette to dark or back to light.
void useDarkPalette(bool dark);

}  // namespace kelvo::test
