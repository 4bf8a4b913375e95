#include "KelvoMac/shell/ConnectionOrbChoreography.h"

#include <chrono>

#include "Platform/app/SleepScheduler.h"

namespace kelvo {

using namespace std::chrono_literals;

ConnectionOrbChoreography::ConnectionOrbChoreography(SleepScheduler& scheduler, QObject* parent)
    : QObject(parent), scheduler_(scheduler) {}

// The task's waits end with CancellationError before its body touches this object again.
ConnectionOrbChoreography::~ConnectionOrbChoreography() {
    settleTask_.cancel();
}

void ConnectionOrbChoreography::appear() {
    if (shown_) return;
    shown_ = true;
    restart();
}

void ConnectionOrbChoreography::disappear() {
    shown_ = false;
    settleTask_.cancel();
}

void ConnectionOrbChoreography::setState(State state) {
    if (state == state_) return;
    state_ = state;
    Q_EMIT changed(Field::state);
    if (shown_) restart();
}

void ConnectionOrbChoreography::restart() {
    settleTask_.cancel();
    settleTask_ = TaskHandle<>::start([this, state = state_](CancellationToken token) { return settle(state, token); });
}

QCoro::Task<> ConnectionOrbChoreography::settle(State state, CancellationToken token) {
    if (!hasAppeared_) {
        hasAppeared_ = true;
        if (state == State::idle) {  // the orb opens settled, without choreography
            setSettledState(State::idle);
            setRingRevealed(true);
            co_return;
        }
    }
    setCancelSettled(false);
    switch (state) {
        case State::connecting:
            setSettledState(std::nullopt);
            setRingRevealed(false);
            if (!reduceMotion_) co_await sleepFor(scheduler_, 1s, token);
            setCancelSettled(true);
            co_return;
        case State::stopping:
            setSettledState(std::nullopt);
            setRingRevealed(false);
            co_return;
        case State::idle:
        case State::connected:
            setSettledState(std::nullopt);
            setRingRevealed(false);
            if (reduceMotion_) {
                setRingRevealed(true);
                setSettledState(state);
                co_return;
            }
            co_await sleepFor(scheduler_, 250ms, token);
            setRingRevealed(true);  // the halo fades in
            co_await sleepFor(scheduler_, 550ms, token);
            setSettledState(state);  // the particles give way to the crisp symbol
            co_return;
    }
}

void ConnectionOrbChoreography::setSettledState(std::optional<State> value) {
    if (value == settledState_) return;
    settledState_ = value;
    Q_EMIT changed(Field::settledState);
}

void ConnectionOrbChoreography::setRingRevealed(bool value) {
    if (value == ringRevealed_) return;
    ringRevealed_ = value;
    Q_EMIT changed(Field::ringRevealed);
}

void ConnectionOrbChoreography::setCancelSettled(bool value) {
    if (value == cancelSettled_) return;
    cancelSettled_ = value;
    Q_EMIT changed(Field::cancelSettled);
}

}  // namespace kelvo
