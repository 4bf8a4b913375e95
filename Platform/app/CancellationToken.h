// Cooperative cancellation for the application's tasks. A token is a shared flag: every copy
// sees the same state. Waits register a callback that wakes them when the token is cancelled,
// and check the token again after every wait. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace kelvo {

class CancellationRegistration;

class CancellationToken {
public:
    // A fresh token that is not cancelled.
    CancellationToken();

    bool isCancelled() const noexcept;
    // Throws CancellationError when the token is cancelled.
    void throwIfCancelled() const;

    // Cancels the token and runs every registered callback, in registration order, before it
    // returns. A second call does nothing.
    void cancel() const;

    // Runs `callback` once when the token is cancelled; at once when it already is. The callback
    // is dropped when the returned registration is destroyed or reset.
    [[nodiscard]] CancellationRegistration onCancel(std::function<void()> callback) const;

    // A token that is cancelled together with this one; cancelling the child alone leaves this
    // one untouched.
    CancellationToken child() const;

    bool operator==(const CancellationToken& other) const noexcept { return state_ == other.state_; }

private:
    friend class CancellationRegistration;
    struct State;
    std::shared_ptr<State> state_;
};

class CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(CancellationRegistration&& other) noexcept;
    CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
    CancellationRegistration(const CancellationRegistration&) = delete;
    CancellationRegistration& operator=(const CancellationRegistration&) = delete;
    ~CancellationRegistration() { reset(); }

    void reset();

private:
    friend class CancellationToken;
    CancellationRegistration(std::weak_ptr<CancellationToken::State> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}

    std::weak_ptr<CancellationToken::State> state_;
    std::uint64_t id_ = 0;
};

}  // namespace kelvo
