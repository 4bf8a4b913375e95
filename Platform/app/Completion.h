// A one-shot result that callbacks fill in and coroutines await: the bridge from Qt signals,
// timers and worker threads to tasks. Main thread only.
#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

#include "Platform/app/CancellationToken.h"
#include "Platform/app/MainThread.h"

namespace kelvo {

template <typename T = void>
class Completion {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

public:
    Completion() : state_(std::make_shared<State>()) {}

    bool isDone() const { return state_->done; }

    // The first resolve or fail wins; later ones are ignored. Waiting coroutines resume inside
    // the call.
    void resolve() requires std::is_void_v<T> { state_->finish(Value{}, nullptr); }
    template <typename U = Value>
    requires(!std::is_void_v<T>) void resolve(U&& value) { state_->finish(Value(std::forward<U>(value)), nullptr); }
    void fail(std::exception_ptr error) { state_->finish(std::nullopt, std::move(error)); }
    template <typename E>
    void fail(E error) {
        fail(std::make_exception_ptr(std::move(error)));
    }

    // Waits for the result (a copy for each waiter) or rethrows the failure. When `token` is
    // cancelled first, the wait ends with CancellationError and the result is left to others.
    QCoro::Task<T> wait(CancellationToken token = {}) const { return waitOn(state_, std::move(token)); }

private:
    struct State {
        bool done = false;
        std::optional<Value> value;
        std::exception_ptr error;
        std::uint64_t nextWaiter = 1;
        std::vector<std::pair<std::uint64_t, std::coroutine_handle<>>> waiters;

        void finish(std::optional<Value> result, std::exception_ptr failure) {
            if (done) return;
            done = true;
            value = std::move(result);
            error = std::move(failure);
            auto waiting = std::move(waiters);
            waiters.clear();
            for (auto& [id, handle] : waiting) handle.resume();
        }
        void wake(std::uint64_t id) {
            for (auto it = waiters.begin(); it != waiters.end(); ++it) {
                if (it->first == id) {
                    auto handle = it->second;
                    waiters.erase(it);
                    handle.resume();
                    return;
                }
            }
        }
    };

    // Holds a plain pointer: the waiting frame keeps the state alive, and GCC 12 mishandles
    // awaiter temporaries with non-trivial destructors.
    struct Awaiter {
        State* state;
        std::uint64_t id;
        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> handle) { state->waiters.emplace_back(id, handle); }
        void await_resume() const noexcept {}
    };

    static QCoro::Task<T> waitOn(std::shared_ptr<State> state, CancellationToken token) {
        if (!state->done && !token.isCancelled()) {
            auto id = state->nextWaiter++;
            std::weak_ptr<State> weak = state;
            // The wake-up is posted so that cancel() never runs a waiting coroutine itself.
            auto registration = token.onCancel([weak, id] {
                postToMainThread([weak, id] {
                    if (auto s = weak.lock()) s->wake(id);
                });
            });
            co_await Awaiter{state.get(), id};
        }
        token.throwIfCancelled();
        if (state->error) std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<T>) co_return *state->value;
    }

    std::shared_ptr<State> state_;
};

}  // namespace kelvo
