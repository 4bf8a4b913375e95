// The orb's settle choreography: after a change of state the ring is revealed, then the crisp
// symbol takes over from the particles (or, while connecting, the crisp "× Cancel" label shows
// after a second). Runs as a cancellable task on the injected clock; a newer state cancels it.
#pragma once

#include <optional>

#include <QObject>

#include "KelvoMac/shell/ConnectionOrbState.h"
#include "Platform/app/TaskHandle.h"

namespace kelvo {

class SleepScheduler;

class ConnectionOrbChoreography final : public QObject {
    Q_OBJECT

public:
    using State = ConnectionOrbState;
    enum class Field { state, settledState, ringRevealed, cancelSettled };

    explicit ConnectionOrbChoreography(SleepScheduler& scheduler, QObject* parent = nullptr);
    ~ConnectionOrbChoreography() override;

    // The orb is shown: the settle task starts (the first time an idle orb opens settled).
    void appear();
    // The orb is no longer shown: the settle task stops where it stands.
    void disappear();
    // The state to show; while shown, a different state restarts the settle task.
    void setState(State state);
    void setReduceMotion(bool reduceMotion) { reduceMotion_ = reduceMotion; }

    State state() const { return state_; }
    std::optional<State> settledState() const { return settledState_; }
    bool hasAppeared() const { return hasAppeared_; }
    bool ringRevealed() const { return ringRevealed_; }
    bool cancelSettled() const { return cancelSettled_; }
    bool reduceMotion() const { return reduceMotion_; }

Q_SIGNALS:
    // One field changed; the orb animates the layers that depend on it.
    void changed(kelvo::ConnectionOrbChoreography::Field field);

private:
    void restart();
    QCoro::Task<> settle(State state, CancellationToken token);
    void setSettledState(std::optional<State> value);
    void setRingRevealed(bool value);
    void setCancelSettled(bool value);

    SleepScheduler& scheduler_;
    State state_ = State::idle;
    std::optional<State> settledState_;
    bool hasAppeared_ = false;
    bool ringRevealed_ = false;
    bool cancelSettled_ = false;
    bool reduceMotion_ = false;
    bool shown_ = false;
    TaskHandle<> settleTask_;
};

}  // namespace kelvo
