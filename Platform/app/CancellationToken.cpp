/*
 * Every copy of a token shares one State. Registrations hold a weak pointer to that State and an
 * id into its callback map, so a registration never keeps a token alive. cancel() empties the map
 * in id order. A child token links to its parent through a callback registered on the parent, and
 * the child's own State keeps that registration.
 */
#include "Platform/app/CancellationToken.h"

#include <map>
#include <utility>
#include <vector>

#include "Platform/core/Errors.h"

namespace kelvo {

struct CancellationToken::State {
    bool cancelled = false;
    // Ids start at 1, so id 0 marks an empty or moved-from registration.
    std::uint64_t nextId = 1;
    // The map is ordered by rising id, so cancel() runs callbacks in registration order.
    std::map<std::uint64_t, std::function<void()>> callbacks;
    // Keeps a child's link to its parent alive as long as the child exists.
    CancellationRegistration parentLink;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

bool CancellationToken::isCancelled() const noexcept {
    return state_->cancelled;
}

void CancellationToken::throwIfCancelled() const {
    if (state_->cancelled) throw CancellationError();
}

void CancellationToken::cancel() const {
    auto state = state_;  // a callback may drop the last other reference
    if (state->cancelled) return;
    state->cancelled = true;
    // Callbacks may reset other registrations (or their own) while this runs: take each one out
    // just before calling it.
    while (!state->callbacks.empty()) {
        auto first = state->callbacks.begin();
        auto callback = std::move(first->second);
        state->callbacks.erase(first);
        if (callback) callback();
    }
    // Drops this token's callback from its parent, if it has one and the parent still exists.
    state->parentLink.reset();
}

CancellationRegistration CancellationToken::onCancel(std::function<void()> callback) const {
    // When the token is already cancelled, the callback runs at once and the empty registration
    // returned does nothing on reset.
    if (state_->cancelled) {
        callback();
        return {};
    }
    auto id = state_->nextId++;
    state_->callbacks.emplace(id, std::move(callback));
    return CancellationRegistration(state_, id);
}

CancellationToken CancellationToken::child() const {
    CancellationToken child;
    // The weak pointer keeps the parent's callback from holding the child alive. When the child is
    // destroyed, its parentLink removes the callback.
    std::weak_ptr<State> weakChild = child.state_;
    child.state_->parentLink = onCancel([weakChild] {
        if (auto state = weakChild.lock()) {
            CancellationToken token;
            token.state_ = state;
            token.cancel();
        }
    });
    return child;
}

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void CancellationRegistration::reset() {
    // Erasing does nothing if cancel() has already taken out this callback.
    if (auto state = state_.lock(); state && id_ != 0) state->callbacks.erase(id_);
    state_.reset();
    id_ = 0;
}

}  // namespace kelvo
