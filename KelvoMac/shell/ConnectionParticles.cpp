#include "KelvoMac/shell/ConnectionParticles.h"

#include <QFile>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLShaderProgram>
#include <QSurfaceFormat>

#include "KelvoMac/shell/ParticleTargets.h"
#include "Platform/core/Bundle.h"
#include "Platform/core/Log.h"

namespace kelvo {

namespace {

constexpr int kMaxFramesInFlight = 2;

QSurfaceFormat particleFormat() {
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setAlphaBufferSize(8);
    return format;
}

log::Logger graphicsLog() {
    const std::string& identifier = Bundle::main().identifier();
    return log::Logger(identifier.empty() ? "BrindleVPN" : identifier, "Graphics");
}

QString shaderSource(const char* name) {
    QFile file(QStringLiteral(":/kelvo/shaders/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

std::unique_ptr<QOpenGLShaderProgram> buildProgram(const char* vertex, const char* fragment, QString* error) {
    auto program = std::make_unique<QOpenGLShaderProgram>();
    const QString vertexSource = shaderSource(vertex);
    const QString fragmentSource = shaderSource(fragment);
    if (vertexSource.isEmpty() || fragmentSource.isEmpty()) {
        *error = QStringLiteral("The orb's shaders are missing.");
        return nullptr;
    }
    if (!program->addShaderFromSourceCode(QOpenGLShader::Vertex, vertexSource) ||
        !program->addShaderFromSourceCode(QOpenGLShader::Fragment, fragmentSource) || !program->link()) {
        *error = program->log().trimmed();
        return nullptr;
    }
    return program;
}

}  // namespace

bool ConnectionParticles::openGLAvailable(QString* why) {
    // The offscreen platform never puts a GL widget on screen.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) {
        if (why) *why = QStringLiteral("OpenGL is unavailable on the ") + platform + QStringLiteral(" platform.");
        return false;
    }
    QOpenGLContext context;
    context.setFormat(particleFormat());
    QOffscreenSurface surface;
    surface.setFormat(particleFormat());
    surface.create();
    if (!context.create() || !surface.isValid() || !context.makeCurrent(&surface)) {
        if (why) *why = QStringLiteral("OpenGL is unavailable.");
        return false;
    }
    const auto version = context.format().version();
    context.doneCurrent();
    if (version < qMakePair(3, 3)) {
        if (why) *why = QStringLiteral("OpenGL 3.3 is unavailable.");
        return false;
    }
    return true;
}

ConnectionParticles::ConnectionParticles(double now, QWidget* parent) : QOpenGLWidget(parent), transition_(now) {
    setFormat(particleFormat());
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setUpdateBehavior(QOpenGLWidget::NoPartialUpdate);
}

ConnectionParticles::~ConnectionParticles() {
    if (context()) {
        makeCurrent();
        releaseGL();
        doneCurrent();
    }
}

void ConnectionParticles::releaseGL() {
    for (GLsync fence : inFlight_) glDeleteSync(fence);
    inFlight_.clear();
    particles_.reset();
    halo_.reset();
    vao_.destroy();
    shieldTargets_.destroy();
    cancelTargets_.destroy();
    powerTargets_.destroy();
}

void ConnectionParticles::fail(const QString& description) {
    failed_ = true;
    graphicsLog().error("Particle renderer unavailable: " + description.toStdString());
}

void ConnectionParticles::initializeGL() {
    QOpenGLContext* gl = context();
    if (!gl || !gl->isValid() || gl->format().version() < qMakePair(3, 3)) {
        fail(QStringLiteral("OpenGL 3.3 is unavailable."));
        return;
    }
    initializeOpenGLFunctions();

    QString error;
    particles_ = buildProgram("connectionParticles.vert", "connectionParticles.frag", &error);
    if (particles_) halo_ = buildProgram("connectionHalo.vert", "connectionHalo.frag", &error);
    if (!particles_ || !halo_) {
        fail(error);
        releaseGL();
        return;
    }

    // The formations, built once: shield, power, then the label.
    const auto shield = symbolParticleTargets(QLatin1String(kShieldSymbol), kShieldSymbolPoints);
    const auto power = symbolParticleTargets(QLatin1String(kPowerSymbol), kPowerSymbolPoints);
    const auto cancel = cancelLabelParticleTargets();
    if (!vao_.create()) {
        fail(QStringLiteral("The particle buffers could not be created."));
        releaseGL();
        return;
    }
    vao_.bind();
    const auto upload = [this](QOpenGLBuffer& buffer, const std::vector<ParticlePoint>& points, GLuint location,
                               GLuint divisor) {
        if (!buffer.create() || !buffer.bind()) return false;
        buffer.allocate(points.data(), static_cast<int>(points.size() * sizeof(ParticlePoint)));
        glEnableVertexAttribArray(location);
        glVertexAttribPointer(location, 2, GL_FLOAT, GL_FALSE, sizeof(ParticlePoint), nullptr);
        glVertexAttribDivisor(location, divisor);
        buffer.release();
        return true;
    };
    // 3600 instances share the label's 900 points, four each.
    const bool uploaded = upload(shieldTargets_, shield, 0, 1) && upload(cancelTargets_, cancel, 1, 4) &&
                          upload(powerTargets_, power, 2, 1);
    vao_.release();
    if (!uploaded) {
        fail(QStringLiteral("The particle buffers could not be created."));
        releaseGL();
        return;
    }

    ready_ = true;
    // Told after the update that made the renderer, as the orb's layout expects.
    QMetaObject::invokeMethod(
        this, [this] { Q_EMIT readyChanged(true); }, Qt::QueuedConnection);
}

void ConnectionParticles::resizeGL(int, int) {}

bool ConnectionParticles::updateInputs(ConnectionOrbState state, bool dark, bool running, bool reduceMotion,
                                       double now) {
    transition_.update(state, dark, running, reduceMotion, now);
    const bool animating = transition_.needsAnimation(now);
    if (!animating) requestFrame(now);  // paused: one frame now
    return animating;
}

bool ConnectionParticles::slotFree() {
    // Frames whose GPU work has finished give their slot back.
    while (!inFlight_.empty()) {
        const GLenum status = glClientWaitSync(inFlight_.front(), 0, 0);
        if (status != GL_ALREADY_SIGNALED && status != GL_CONDITION_SATISFIED) break;
        glDeleteSync(inFlight_.front());
        inFlight_.pop_front();
    }
    return inFlight_.size() < kMaxFramesInFlight;
}

void ConnectionParticles::requestFrame(double now) {
    frameTime_ = now;
    if (ready_ && !inFlight_.empty()) {
        makeCurrent();
        const bool free = slotFree();
        doneCurrent();
        if (!free) return;  // skipped, never queued
    }
    update();
}

void ConnectionParticles::paintGL() {
    if (ready_) slotFree();  // drop finished fences so the list stays short
    const QColor canvas = layers_.canvas;
    glClearColor(canvas.redF(), canvas.greenF(), canvas.blueF(), 1);
    glClear(GL_COLOR_BUFFER_BIT);
    if (!ready_) return;  // blank: the orb shows its crisp symbols instead

    const double dpr = devicePixelRatioF();
    const double drawableWidth = width() * dpr;
    const double drawableHeight = height() * dpr;
    if (drawableWidth <= 0 || drawableHeight <= 0) return;

    glEnable(GL_BLEND);
    glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);  // premultiplied
    vao_.bind();

    if (layers_.haloOpacity > 0) {
        halo_->bind();
        halo_->setUniformValue("size", QVector2D(268, 268));
        halo_->setUniformValue("reserved1", 0.0f);
        halo_->setUniformValue("reserved2", 0.0f);
        halo_->setUniformValue("connected", layers_.connected ? 1.0f : 0.0f);
        halo_->setUniformValue("dark", layers_.dark ? 1.0f : 0.0f);
        halo_->setUniformValue("reserved3", 0.0f);
        halo_->setUniformValue("pixelsPerPoint", static_cast<float>(layers_.pixelsPerDesignPoint));
        halo_->setUniformValue("layerOpacity", static_cast<float>(layers_.haloOpacity));
        glDrawArrays(GL_TRIANGLES, 0, 6);
        halo_->release();
    }

    if (layers_.particlesOpacity > 0) {
        const ParticleUniforms block = transition_.uniforms(frameTime_, drawableWidth, drawableHeight, width());
        particles_->bind();
        glUniform4fv(particles_->uniformLocation("u"), 3, reinterpret_cast<const GLfloat*>(&block));
        particles_->setUniformValue("layerOpacity", static_cast<float>(layers_.particlesOpacity));
        glDrawArraysInstanced(GL_TRIANGLES, 0, 6, kSymbolParticleCount);
        particles_->release();
    }
    vao_.release();

    inFlight_.push_back(glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0));
    ++framesDrawn_;
}

}  // namespace kelvo
