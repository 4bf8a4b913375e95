#include "KelvoMac/shell/ConnectionOrb.h"

#include <chrono>
#include <cmath>

#include <QEvent>
#include <QGuiApplication>
#include <QWindow>

#include "KelvoMac/shell/BrandColor.h"
#include "KelvoMac/shell/BrandPalette.h"
#include "KelvoMac/shell/ConnectionParticles.h"
#include "KelvoMac/shell/DesktopMotion.h"
#include "KelvoMac/shell/OrbSymbolLayer.h"
#include "Platform/core/Bundle.h"
#include "Platform/core/Log.h"

namespace kelvo {

namespace {
constexpr double kDesignWidth = 268;
constexpr double kDesignHeight = 332;
constexpr auto kFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 60);  // at most 60 frames a second

// Asked once per process: making a GL context is not free.
bool particlesPossible() {
    static const bool possible = [] {
        QString why;
        if (ConnectionParticles::openGLAvailable(&why)) return true;
        const std::string& identifier = Bundle::main().identifier();
        log::Logger(identifier.empty() ? "BrindleVPN" : identifier, "Graphics")
            .error("Particle renderer unavailable: " + why.toStdString());
        return false;
    }();
    return possible;
}
}  // namespace

ConnectionOrb::ConnectionOrb(SleepScheduler& scheduler, QWidget* parent)
    : QWidget(parent), scheduler_(scheduler), choreography_(scheduler), frameTimer_(scheduler) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(sizeHint());

    if (particlesPossible()) {
        particles_ = new ConnectionParticles(now(), this);
        connect(particles_, &ConnectionParticles::readyChanged, this, [this](bool ready) {
            if (ready == rendererReady_) return;
            rendererReady_ = ready;
            refresh(ConnectionOrbLayers::Trigger::rendererReady);
        });
    }
    symbols_ = new OrbSymbolLayer(this);
    symbols_->raise();

    connect(&choreography_, &ConnectionOrbChoreography::changed, this,
            [this](ConnectionOrbChoreography::Field field) { refresh(ConnectionOrbLayers::triggerOf(field)); });
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this] { syncParticles(); });
    reduceMotion_ = desktopReducesMotion();
    choreography_.setReduceMotion(reduceMotion_);
    layers_.reset(inputs());
    symbols_->setOpacities(layers_.opacities(now()));
}

ConnectionOrb::~ConnectionOrb() {
    frameTimer_.stop();
}

QSize ConnectionOrb::sizeHint() const {
    return {static_cast<int>(std::lround(diameter_)),
            static_cast<int>(std::lround(diameter_ * kDesignHeight / kDesignWidth))};
}

double ConnectionOrb::now() const {
    return std::chrono::duration<double>(scheduler_.clock().continuous()).count();
}

bool ConnectionOrb::dark() const {
    return appearanceOf(*this) == Appearance::dark;
}

// The scene counts as active while the window is on screen and not minimised, and the
// application is the active one (not behind another application's windows).
bool ConnectionOrb::running() const {
    if (!visibleToUser_ || !isVisible()) return false;
    if (QGuiApplication::applicationState() != Qt::ApplicationActive) return false;
    const QWidget* top = window();
    return top && !(top->windowState() & Qt::WindowMinimized);
}

OrbInputs ConnectionOrb::inputs() const {
    OrbInputs in;
    in.state = choreography_.state();
    in.settledState = choreography_.settledState();
    in.ringRevealed = choreography_.ringRevealed();
    in.cancelSettled = choreography_.cancelSettled();
    in.rendererReady = rendererReady_;
    in.reduceMotion = reduceMotion_;
    return in;
}

OrbOpacities ConnectionOrb::currentOpacities() const {
    return layers_.opacities(now());
}

void ConnectionOrb::setState(State state) {
    choreography_.setState(state);
}

void ConnectionOrb::setVisibleToUser(bool visible) {
    if (visible == visibleToUser_) return;
    visibleToUser_ = visible;
    syncParticles();
}

void ConnectionOrb::setDiameter(double diameter) {
    if (diameter == diameter_ || diameter <= 0) return;
    diameter_ = diameter;
    setFixedSize(sizeHint());
}

void ConnectionOrb::setReduceMotion(bool reduceMotion) {
    if (reduceMotion == reduceMotion_) return;
    reduceMotion_ = reduceMotion;
    choreography_.setReduceMotion(reduceMotion);
    refresh(ConnectionOrbLayers::Trigger::reduceMotion);
}

void ConnectionOrb::refresh(ConnectionOrbLayers::Trigger trigger) {
    // What the first appearance settles shows at once: an idle orb opens with its halo and symbol.
    if (appearing_)
        layers_.reset(inputs());
    else
        layers_.apply(inputs(), trigger, now());
    syncParticles();
}

void ConnectionOrb::syncParticles() {
    const double t = now();
    symbols_->setOpacities(layers_.opacities(t));
    bool moving = layers_.isAnimating(t);
    if (particles_) {
        const OrbOpacities o = layers_.opacities(t);
        const State s = choreography_.state();
        OrbGLLayers gl;
        gl.haloOpacity = o.halo;
        gl.particlesOpacity = o.particles;
        gl.connected = s == State::connected;
        gl.dark = dark();
        gl.canvas = BrandPalette::canvas().resolved(*this);
        gl.pixelsPerDesignPoint = devicePixelRatioF() * diameter_ / kDesignWidth;
        particles_->setLayers(gl);
        const bool animating = particles_->updateInputs(s, gl.dark, running(), reduceMotion_, t);
        if (animating) particles_->requestFrame(t);
        moving = moving || animating;
    }
    if (moving && !frameTimer_.isActive()) frameTimer_.start(kFrameInterval, [this] { tick(); });
    if (!moving) frameTimer_.stop();
}

void ConnectionOrb::tick() {
    const double t = now();
    const OrbOpacities o = layers_.opacities(t);
    const bool fading = layers_.isAnimating(t);
    symbols_->setOpacities(o);
    bool moving = fading;
    if (particles_) {
        OrbGLLayers gl;
        gl.haloOpacity = o.halo;
        gl.particlesOpacity = o.particles;
        gl.connected = choreography_.state() == State::connected;
        gl.dark = dark();
        gl.canvas = BrandPalette::canvas().resolved(*this);
        gl.pixelsPerDesignPoint = devicePixelRatioF() * diameter_ / kDesignWidth;
        particles_->setLayers(gl);
        const bool animating = particles_->needsAnimation(t);
        // One last frame after the motion ends, so the view rests on its final picture.
        particles_->requestFrame(t);
        moving = moving || animating;
    }
    if (moving) frameTimer_.start(kFrameInterval, [this] { tick(); });
}

void ConnectionOrb::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (window() != watchedWindow_) {
        if (watchedWindow_) watchedWindow_->removeEventFilter(this);
        watchedWindow_ = window();
        watchedWindow_->installEventFilter(this);
    }
    appearing_ = !choreography_.hasAppeared();
    choreography_.appear();
    appearing_ = false;
    syncParticles();
}

void ConnectionOrb::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    choreography_.disappear();
    syncParticles();
}

void ConnectionOrb::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (particles_) particles_->setGeometry(rect());
    symbols_->setGeometry(rect());
}

void ConnectionOrb::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) syncParticles();  // the appearance may have changed
}

bool ConnectionOrb::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_ && event->type() == QEvent::WindowStateChange) syncParticles();
    return QWidget::eventFilter(watched, event);
}

}  // namespace kelvo
