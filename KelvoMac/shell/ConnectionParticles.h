// The orb's GL layer: the halo ring and 3600 particles drawn as instanced quads that move between
// the formations of the orb's symbols. It draws only when asked: the orb requests frames while
// something moves and none at all while the orb stands still. At most two frames are in flight;
// a frame for which no slot is free is skipped, never queued.
#pragma once

#include <deque>
#include <memory>

#include <QColor>
#include <QOpenGLBuffer>
#include <QOpenGLExtraFunctions>
#include <QOpenGLVertexArrayObject>
#include <QOpenGLWidget>

#include "KelvoMac/shell/ParticleTransition.h"

class QOpenGLShaderProgram;

namespace kelvo {

// What the orb composites in the GL layer besides the particles themselves.
struct OrbGLLayers {
    double haloOpacity = 0;
    double particlesOpacity = 1;
    bool connected = false;  // the halo's connected look
    bool dark = false;
    QColor canvas = Qt::white;  // the background the orb stands on
    double pixelsPerDesignPoint = 1;
};

class ConnectionParticles final : public QOpenGLWidget, private QOpenGLExtraFunctions {
    Q_OBJECT

public:
    explicit ConnectionParticles(double now, QWidget* parent = nullptr);
    ~ConnectionParticles() override;

    // Brings the renderer in line with the orb. Returns whether frames must keep coming; when
    // not, one frame is drawn at once and the view stays paused.
    bool updateInputs(ConnectionOrbState state, bool dark, bool running, bool reduceMotion, double now);
    void setLayers(const OrbGLLayers& layers) { layers_ = layers; }
    // Draws one frame at `now` unless two are still in flight.
    void requestFrame(double now);

    bool needsAnimation(double now) const { return transition_.needsAnimation(now); }
    const ParticleTransition& transition() const { return transition_; }
    bool isReady() const { return ready_; }
    bool hasFailed() const { return failed_; }
    int framesDrawn() const { return framesDrawn_; }

    // The OpenGL the renderer needs (3.3 core); asked once per process before the view is made.
    static bool openGLAvailable(QString* why = nullptr);

Q_SIGNALS:
    // The renderer exists and draws (sent after the update that made it).
    void readyChanged(bool ready);

protected:
    void initializeGL() override;
    void resizeGL(int width, int height) override;
    void paintGL() override;

private:
    void fail(const QString& description);
    bool slotFree();
    void releaseGL();

    ParticleTransition transition_;
    OrbGLLayers layers_;
    double frameTime_ = 0;
    bool ready_ = false;
    bool failed_ = false;
    int framesDrawn_ = 0;

    std::unique_ptr<QOpenGLShaderProgram> particles_;
    std::unique_ptr<QOpenGLShaderProgram> halo_;
    QOpenGLVertexArrayObject vao_;
    QOpenGLBuffer shieldTargets_{QOpenGLBuffer::VertexBuffer};
    QOpenGLBuffer cancelTargets_{QOpenGLBuffer::VertexBuffer};
    QOpenGLBuffer powerTargets_{QOpenGLBuffer::VertexBuffer};
    std::deque<GLsync> inFlight_;
};

}  // namespace kelvo
