// The orb as a user sees it, drawn with OpenGL (Mesa's software renderer under Xvfb): each state,
// light and dark, checked by its pixels and kept as screenshots.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include <xcb/xcb.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <QVBoxLayout>
#include <QWidget>

#include "KelvoMac/shell/BrandPalette.h"
#include "KelvoMac/shell/ConnectionOrb.h"
#include "KelvoMac/shell/ConnectionParticles.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "tests/KelvoMac/shell/ShellTestApp.h"

namespace kelvo {
namespace {

using State = ConnectionOrbState;

std::chrono::nanoseconds seconds(double s) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

QPalette paletteFor(Appearance appearance) {
    QPalette palette;
    const bool dark = appearance == Appearance::dark;
    palette.setColor(QPalette::Window, dark ? Qt::black : Qt::white);
    palette.setColor(QPalette::WindowText, dark ? Qt::white : Qt::black);
    return palette;
}

// Colour distance from the canvas: how much is drawn at a pixel.
int ink(const QImage& image, int x, int y, QColor canvas) {
    const QColor c = image.pixelColor(x, y);
    return std::abs(c.red() - canvas.red()) + std::abs(c.green() - canvas.green()) + std::abs(c.blue() - canvas.blue());
}

// Pixels drawn in a ring of design radii [r0, r1] around the symbols' centre (134, 134).
int inkInRing(const QImage& image, double r0, double r1, QColor canvas) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const double r = std::hypot(x + 0.5 - 134, y + 0.5 - 134);
            if (r >= r0 && r <= r1 && ink(image, x, y, canvas) > 60) ++count;
        }
    return count;
}

int inkInRect(const QImage& image, QRect rect, QColor canvas) {
    int count = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            if (ink(image, x, y, canvas) > 60) ++count;
    return count;
}

class ConnectionOrbGLTests : public ::testing::TestWithParam<Appearance> {
protected:
    void SetUp() override {
        window_.setPalette(paletteFor(GetParam()));
        window_.setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(&window_);
        layout->setContentsMargins(0, 0, 0, 0);
        orb_ = new ConnectionOrb(scheduler_, &window_);
        layout->addWidget(orb_);
        window_.show();
        // The window is the active one, as the desktop makes a window the user opens.
        ASSERT_TRUE(activate()) << "the window did not become active";
        ASSERT_NE(orb_->particles(), nullptr) << "OpenGL is unavailable on this display";
        ASSERT_TRUE(test::spinEventsUntil([&] { return orb_->rendererReady(); })) << "the renderer did not start";
        canvas_ = BrandPalette::canvas().resolved(GetParam());
    }

    // Moves virtual time on, then lets the frames it asked for be drawn.
    void advance(double s) {
        scheduler_.advance(seconds(s));
        QApplication::processEvents();
    }

    // The desktop gives the window the keyboard focus (as when the user clicks into it).
    bool activate() {
        if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
            xcb_set_input_focus(x11->connection(), XCB_INPUT_FOCUS_PARENT, static_cast<xcb_window_t>(window_.winId()),
                                XCB_CURRENT_TIME);
            xcb_flush(x11->connection());
        } else {
            window_.activateWindow();
        }
        return test::spinEventsUntil([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; });
    }
    // Another application takes the keyboard focus (here: nobody has it): this one is not active.
    bool focusElsewhere() {
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (!x11) return false;
        xcb_set_input_focus(x11->connection(), XCB_INPUT_FOCUS_NONE, XCB_NONE, XCB_CURRENT_TIME);
        xcb_flush(x11->connection());
        return test::spinEventsUntil([] { return QGuiApplication::applicationState() != Qt::ApplicationActive; });
    }

    QImage shot(const char* name) {
        QImage image = orb_->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const char* look = GetParam() == Appearance::dark ? "dark" : "light";
        image.save(test::artifactDir() +
                   QStringLiteral("/orb-%1-%2.png").arg(QLatin1String(name), QLatin1String(look)));
        return image;
    }

    VirtualSleepScheduler scheduler_;
    QWidget window_;
    ConnectionOrb* orb_ = nullptr;
    QColor canvas_;
};

TEST_P(ConnectionOrbGLTests, DrawsEachStateAndRestsWhenStill) {
    // Idle, as first shown: the crisp power symbol inside the halo, no particles, no frames.
    advance(0.1);
    EXPECT_FALSE(orb_->isTicking());
    QImage idle = shot("idle");
    EXPECT_EQ(idle.size(), QSize(268, 332));
    EXPECT_EQ(idle.pixelColor(2, 2), canvas_);
    EXPECT_EQ(idle.pixelColor(265, 329), canvas_);
    EXPECT_GT(inkInRing(idle, 99, 106, canvas_), 300);                // the halo's ring
    EXPECT_GT(inkInRect(idle, QRect(131, 112, 6, 20), canvas_), 40);  // the power symbol's stroke
    EXPECT_EQ(inkInRect(idle, QRect(60, 258, 148, 20), canvas_), 0);  // no label

    // Connecting: particles orbit, the label forms below, the view keeps animating.
    orb_->setState(State::connecting);
    advance(2);
    EXPECT_TRUE(orb_->isTicking());
    EXPECT_TRUE(
        orb_->particles()->needsAnimation(std::chrono::duration<double>(scheduler_.clock().continuous()).count()));
    const int framesBefore = orb_->particles()->framesDrawn();
    QImage connecting = shot("connecting");
    EXPECT_GT(inkInRing(connecting, 90, 125, canvas_), 300);
    EXPECT_GT(inkInRect(connecting, QRect(84, 255, 100, 22), canvas_), 80);  // "× Cancel"
    EXPECT_EQ(inkInRect(connecting, QRect(131, 112, 6, 20), canvas_), 0);    // no power symbol
    advance(0.5);
    EXPECT_GT(orb_->particles()->framesDrawn(), framesBefore);

    // Connected: the crisp shield once settled; the particles fade out and the view pauses.
    orb_->setState(State::connected);
    advance(0.5);
    advance(0.5);
    advance(0.5);
    EXPECT_FALSE(orb_->isTicking());
    QImage connected = shot("connected");
    EXPECT_GT(inkInRing(connected, 99, 106, canvas_), 300);
    EXPECT_GT(inkInRect(connected, QRect(100, 100, 68, 70), canvas_), 200);  // the shield
    EXPECT_EQ(inkInRect(connected, QRect(60, 258, 148, 20), canvas_), 0);

    // Stopping: particles without a crisp symbol or halo.
    orb_->setState(State::stopping);
    advance(1);
    QImage stopping = shot("stopping");
    EXPECT_GT(inkInRing(stopping, 90, 125, canvas_), 300);
    EXPECT_LT(inkInRect(stopping, QRect(110, 110, 48, 48), canvas_), 40);

    // Hidden from the user: the animation stops.
    orb_->setVisibleToUser(false);
    advance(0.1);
    EXPECT_FALSE(orb_->isTicking());

    // Seen again, then its window minimised: the animation runs, then stops.
    orb_->setVisibleToUser(true);
    advance(0.1);
    EXPECT_TRUE(orb_->isTicking());
    window_.setWindowState(window_.windowState() | Qt::WindowMinimized);
    advance(0.1);
    EXPECT_FALSE(orb_->isTicking());
}

// Behind another application's windows the particles stop; the crisp layers keep what they show,
// and the particles go on once the application is active again.
TEST_P(ConnectionOrbGLTests, RestsWhileAnotherApplicationIsActive) {
    const struct {
        const char* name;
        State state;
    } rows[] = {{"connecting", State::connecting}, {"stopping", State::stopping}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        orb_->setState(row.state);
        advance(2);
        ASSERT_TRUE(orb_->isTicking());
        const OrbOpacities shown = orb_->currentOpacities();

        ASSERT_TRUE(focusElsewhere()) << "the application stayed active";
        advance(0.1);
        EXPECT_FALSE(orb_->isTicking());
        const int frames = orb_->particles()->framesDrawn();
        advance(1);
        EXPECT_EQ(orb_->particles()->framesDrawn(), frames);
        EXPECT_EQ(orb_->currentOpacities(), shown);

        ASSERT_TRUE(activate());
        advance(0.1);
        EXPECT_TRUE(orb_->isTicking());
        advance(0.5);
        EXPECT_GT(orb_->particles()->framesDrawn(), frames);
        orb_->setState(State::idle);
        advance(2);
    }
}

// State changes in quick succession, and again once the motion has ended: the orb follows the
// last one and comes to rest.
TEST_P(ConnectionOrbGLTests, FollowsQuickStateChangesAndChangesAfterTheMotionEnded) {
    orb_->setState(State::connecting);
    orb_->setState(State::stopping);
    advance(0.05);
    orb_->setState(State::connecting);
    advance(0.05);
    EXPECT_TRUE(orb_->isTicking());
    orb_->setState(State::connected);
    orb_->setState(State::connected);
    for (int i = 0; i < 4; ++i) advance(0.5);
    EXPECT_FALSE(orb_->isTicking());
    EXPECT_EQ(orb_->currentOpacities().shield, 1);

    // After the motion ended: twice again.
    orb_->setState(State::stopping);
    advance(0.05);
    orb_->setState(State::idle);
    for (int i = 0; i < 4; ++i) advance(0.5);
    EXPECT_FALSE(orb_->isTicking());
    EXPECT_EQ(orb_->currentOpacities().power, 1);
    EXPECT_GT(inkInRect(shot("idle-again"), QRect(131, 112, 6, 20), canvas_), 40);  // the power symbol
}

INSTANTIATE_TEST_SUITE_P(BothAppearances, ConnectionOrbGLTests, ::testing::Values(Appearance::light, Appearance::dark),
                         [](const auto& p) { return p.param == Appearance::dark ? "Dark" : "Light"; });

}  // namespace
}  // namespace kelvo
