// The handle of a cancellable task, kept in a model's fields. The task runs on its own token;
// any number of callers may await its result. Dropping a handle neither cancels nor stops the
// task: an owner that goes away cancels its tasks first.
#pragma once

#include <concepts>
#include <exception>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <qcoro/qcorotask.h>

#include "Platform/app/CancellationToken.h"
#include "Platform/app/Completion.h"

namespace kelvo {

template <typename T = void>
class TaskHandle {
public:
    // No task.
    TaskHandle() = default;

    // Starts `body(token)` at once with a new token owned by the task. The body must return a
    // QCoro::Task<T>; it must not be a capturing lambda coroutine (see docs/platform-app.md).
    template <typename Body>
    requires std::same_as<std::invoke_result_t<Body, CancellationToken>, QCoro::Task<T>>
    static TaskHandle start(Body&& body) {
        TaskHandle handle;
        handle.state_ = std::make_shared<State>();
        drive(handle.state_, std::forward<Body>(body)(handle.state_->token));
        return handle;
    }

    bool isValid() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return isValid(); }

    void cancel() const {
        if (state_) state_->token.cancel();
    }
    bool isCancelled() const { return state_ && state_->token.isCancelled(); }
    bool isFinished() const { return state_ && state_->result.isDone(); }
    CancellationToken token() const { return state_ ? state_->token : CancellationToken(); }

    // The task's value, or its error rethrown, once it has ended. Throws std::logic_error at
    // once for a handle without a task.
    QCoro::Task<T> value() const { return require().result.wait(); }
    // Like value(), but the wait (not the task) ends with CancellationError when `waiter` is
    // cancelled first.
    QCoro::Task<T> value(CancellationToken waiter) const { return require().result.wait(std::move(waiter)); }

    // Handles of one task compare equal.
    bool operator==(const TaskHandle& other) const noexcept { return state_ == other.state_; }

private:
    struct State {
        CancellationToken token;
        Completion<T> result;
    };

    State& require() const {
        if (!state_) throw std::logic_error("The task handle holds no task.");
        return *state_;
    }

    static QCoro::Task<> drive(std::shared_ptr<State> state, QCoro::Task<T> body) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await body;
                state->result.resolve();
            } else {
                state->result.resolve(co_await body);
            }
        } catch (...) {
            state->result.fail(std::current_exception());
        }
    }

    std::shared_ptr<State> state_;
};

// Starts a task and returns its handle; T is deduced from the body's QCoro::Task<T>.
template <typename Body>
auto startTask(Body&& body) {
    using TaskType = std::invoke_result_t<Body, CancellationToken>;
    return TaskHandle<typename TaskType::value_type>::start(std::forward<Body>(body));
}

}  // namespace kelvo
