// Helpers of the API client's tests on top of the Platform/app test support (which brings the
// QCoreApplication and spinUntil): watching a task from the outside, running it to its end within
// a real-time limit, and the error it ended with.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <qcoro/qcorotask.h>

#include "tests/Platform/app/AppTestSupport.h"

namespace kelvo::apitest {

using test::spinUntil;

namespace detail {
using test::detail::Outcome;

template <typename T>
QCoro::Task<> collect(QCoro::Task<T>& task, Outcome<T>& outcome) {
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
}
}  // namespace detail

// A task being watched from the outside: finished(), then value() or the error.
template <typename T>
class Watched {
public:
    explicit Watched(QCoro::Task<T>&& task) : task_(std::move(task)), collector_(detail::collect(task_, outcome_)) {}
    bool finished() const { return outcome_.done; }
    // Waits (real time) for the end, then returns the value or rethrows the error.
    T get() {
        if (!spinUntil([this] { return finished(); })) throw std::runtime_error("The task did not finish.");
        if (outcome_.error) std::rethrow_exception(outcome_.error);
        if constexpr (!std::is_void_v<T>) return std::move(*outcome_.value);
    }
    std::exception_ptr error() const { return outcome_.error; }

private:
    QCoro::Task<T> task_;
    detail::Outcome<T> outcome_;
    QCoro::Task<> collector_;
};

// Runs the task to its end and returns its value or rethrows its error.
template <typename T>
T await(QCoro::Task<T>&& task) {
    Watched<T> watched(std::move(task));
    return watched.get();
}

// The error the task ended with, as E; nothing when it succeeded or failed otherwise.
template <typename E, typename T>
std::optional<E> errorOf(QCoro::Task<T>&& task) {
    try {
        await(std::move(task));
    } catch (const E& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

// The message of the KelvoError the task ended with, or a description of what happened instead.
template <typename T>
std::string failureText(QCoro::Task<T>&& task);

}  // namespace kelvo::apitest

#include "Platform/core/Errors.h"

namespace kelvo::apitest {
template <typename T>
std::string failureText(QCoro::Task<T>&& task) {
    try {
        await(std::move(task));
    } catch (const KelvoError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return std::string("<other error: ") + e.what() + ">";
    }
    return "<no error>";
}
}  // namespace kelvo::apitest
