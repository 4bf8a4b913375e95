// The animated emblem at the centre of the dashboard: a glowing ring, a cloud of particles that
// morphs between the orb's symbols, the crisp power symbol when idle, the crisp shield when
// connected, and a "× Cancel" label while connecting. Purely visual: it takes no input (the
// dashboard places its own controls over it). State in, widget out.
//
// Everything is laid out in a 268 x 332 point design space scaled to `diameter`. The orb draws
// frames only while something moves; a still orb costs no frames. Without usable OpenGL it
// shows its crisp symbols and label at once.
#pragma once

#include <QWidget>

#include "KelvoMac/shell/ConnectionOrbChoreography.h"
#include "KelvoMac/shell/ConnectionOrbLayers.h"
#include "KelvoMac/shell/ConnectionOrbState.h"
#include "Platform/app/SleepScheduler.h"

namespace kelvo {

class ConnectionParticles;
class OrbSymbolLayer;

class ConnectionOrb final : public QWidget {
    Q_OBJECT

public:
    using State = ConnectionOrbState;
    static constexpr double kDefaultDiameter = 268;

    explicit ConnectionOrb(SleepScheduler& scheduler = SleepScheduler::system(), QWidget* parent = nullptr);
    ~ConnectionOrb() override;

    void setState(State state);
    State state() const { return choreography_.state(); }
    // Whether the user can see the orb (the dashboard's own notion); the particles animate only
    // while it is true, the window is on screen and the application is the active one.
    void setVisibleToUser(bool visible);
    bool isVisibleToUser() const { return visibleToUser_; }
    // The drawn width in points; the height follows at 332/268 of it.
    void setDiameter(double diameter);
    double diameter() const { return diameter_; }
    // Reduce motion (initially the desktop's setting): every change takes effect at once, without
    // animation.
    void setReduceMotion(bool reduceMotion);
    bool reduceMotion() const { return reduceMotion_; }

    bool rendererReady() const { return rendererReady_; }
    OrbOpacities currentOpacities() const;
    const ConnectionOrbChoreography& choreography() const { return choreography_; }
    // The GL layer, or none when OpenGL is unavailable.
    ConnectionParticles* particles() const { return particles_; }
    bool isTicking() const { return frameTimer_.isActive(); }

    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh(ConnectionOrbLayers::Trigger trigger);
    void syncParticles();
    void tick();
    bool running() const;
    bool dark() const;
    double now() const;
    OrbInputs inputs() const;

    SleepScheduler& scheduler_;
    ConnectionOrbChoreography choreography_;
    ConnectionOrbLayers layers_;
    ConnectionParticles* particles_ = nullptr;
    OrbSymbolLayer* symbols_ = nullptr;
    ScopedTimer frameTimer_;
    double diameter_ = kDefaultDiameter;
    bool visibleToUser_ = true;
    bool reduceMotion_ = false;
    bool rendererReady_ = false;
    bool appearing_ = false;
    QWidget* watchedWindow_ = nullptr;
};

}  // namespace kelvo
