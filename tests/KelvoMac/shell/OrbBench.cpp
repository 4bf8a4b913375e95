// orb-bench: the application process's CPU time per second with the connection orb on screen,
// still (idle) and animating (connecting), next to an empty window measured in the same run.
// Prints figures; checks nothing. Run under an X server (scripts/bench-orb uses Xvfb).
//   orb-bench [SECONDS]   seconds per measurement (default 5)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "KelvoMac/shell/ConnectionOrb.h"
#include "KelvoMac/shell/ConnectionParticles.h"

namespace {

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void runFor(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

struct Figure {
    double cpuMsPerSecond;
    double framesPerSecond;
};

// CPU milliseconds per wall second over `seconds`, and the orb's frames per second.
Figure measure(double seconds, const kelvo::ConnectionOrb* orb) {
    const int framesBefore = orb && orb->particles() ? orb->particles()->framesDrawn() : 0;
    QElapsedTimer wall;
    const double cpuBefore = processCpuSeconds();
    wall.start();
    runFor(seconds);
    const double elapsed = wall.nsecsElapsed() / 1e9;
    const double cpu = processCpuSeconds() - cpuBefore;
    const int frames = orb && orb->particles() ? orb->particles()->framesDrawn() - framesBefore : 0;
    return {1000 * cpu / elapsed, frames / elapsed};
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5;

    QWidget empty;
    empty.resize(268, 332);
    empty.show();
    runFor(1);
    const Figure reference = measure(seconds, nullptr);
    empty.hide();

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* orb = new kelvo::ConnectionOrb();
    layout->addWidget(orb);
    window.show();
    // The orb animates only in the active application: activate the window as a desktop does.
    window.activateWindow();
    QElapsedTimer waited;
    waited.start();
    while (QGuiApplication::applicationState() != Qt::ApplicationActive && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (QGuiApplication::applicationState() != Qt::ApplicationActive)
        std::printf("note: the window did not become active; the orb stays still\n");
    waited.restart();
    while (!orb->rendererReady() && waited.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (!orb->rendererReady()) std::printf("note: the particle renderer did not start; crisp symbols only\n");
    runFor(2);  // settled
    const Figure idle = measure(seconds, orb);

    orb->setState(kelvo::ConnectionOrbState::connecting);
    runFor(1.5);
    const Figure animating = measure(seconds, orb);

    std::printf("orb figure                     CPU (ms/s)  frames/s  ratio to empty window   (%g s each)\n", seconds);
    std::printf("empty window (reference)       %10.1f  %8s  %8s\n", reference.cpuMsPerSecond, "-", "1.00");
    const auto row = [&](const char* name, const Figure& f) {
        const double ratio = reference.cpuMsPerSecond > 0 ? f.cpuMsPerSecond / reference.cpuMsPerSecond : 0;
        std::printf("%-30s %10.1f  %8.1f  %8.2f\n", name, f.cpuMsPerSecond, f.framesPerSecond, ratio);
    };
    row("orb idle", idle);
    row("orb animating (connecting)", animating);
    return 0;
}
