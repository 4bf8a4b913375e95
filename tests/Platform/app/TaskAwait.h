// Running a task to its end on the event loop, and waiting in real time for a condition: the
// helpers every Qt test binary shares (each binary's test support defines spinUntil for its kind
// of application object).
#pragma once

#include <QEventLoop>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include <qcoro/qcorotask.h>

namespace kelvo::test {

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

// Runs the event loop until `task` has finished and returns its value (or rethrows its error).
// QCoro::waitFor never returns from a task that throws; this does.
template <typename T>
T await(QCoro::Task<T>& task) {
    QEventLoop loop;
    detail::Outcome<T> outcome;
    auto collector = detail::collect(task, outcome, loop);
    if (!outcome.done) loop.exec();
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}
template <typename T>
T await(QCoro::Task<T>&& task) {
    return await(task);
}

// The real-time limit of a wait for a state: only a last guard that ends a hung test with a failure
// before ctest's time-out ends it, far above what any machine needs. A busy machine only makes
// such a wait longer.
inline constexpr double kLastGuardSeconds = 60;

// Processes events (real sockets included) until `done()` holds; false after about `seconds`
// of real time. The code under test waits on its injected clock, never on this.
bool spinUntil(const std::function<bool()>& done, double seconds = kLastGuardSeconds);

}  // namespace kelvo::test
