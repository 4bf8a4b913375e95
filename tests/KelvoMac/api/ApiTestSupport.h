// Helpers of the API client's tests on top of the Platform/app test support (which brings the
// QCoreApplication and spinUntil): watching a task from the outside, running it to its end within
// a real-time limit, and the error it ended with.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <qcoro/qcorotask.h>

#include "tests/Platform/app/AppTestSupport.h"

namespace kelvo::apitest {

using test::spinUntil;

// A task being watched from the outside: finished(), then value() or the error. The task and what
// it ends with live in the watching coroutine's frame and a shared state, so a Watched that goes
// away before the task ends (a test that gave up waiting) leaves the task running safely to its end.
template <typename T>
class Watched {
public:
    explicit Watched(QCoro::Task<T>&& task) : collector_(collect(std::move(task), state_)) {}
    bool finished() const { return state_->done; }
    // Waits (real time) for the end, then returns the value or rethrows the error.
    T get() {
        if (!spinUntil([this] { return finished(); })) throw std::runtime_error("The task did not finish.");
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
    }
    std::exception_ptr error() const { return state_->error; }

private:
    using State = test::detail::Outcome<T>;
    static QCoro::Task<> collect(QCoro::Task<T> task, std::shared_ptr<State> state) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
                state->value = true;
            } else {
                state->value = co_await task;
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        state->done = true;
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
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
