#include "KelvoMac/shell/TerminationSignals.h"

#include <QSocketNotifier>

#include <cerrno>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace kelvo {

namespace {
int pipeEnds[2] = {-1, -1};
volatile sig_atomic_t caughtAny = 0;

void onSignal(int) {
    caughtAny = 1;
    // The interrupted code may be between a call and its errno check.
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], &byte, 1);
    errno = savedErrno;
}
}  // namespace

void TerminationSignals::install() {
    if (pipeEnds[1] != -1 || ::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Handlers go back to the default action in the programs the application starts.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // A launch that was told to outlive its terminal (nohup) keeps ignoring the hangup.
    struct sigaction hangup {};
    if (::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) {
        ::sigaction(SIGHUP, &action, nullptr);
    }
}

bool TerminationSignals::caught() {
    return caughtAny != 0;
}

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    install();
    if (pipeEnds[0] == -1) return;
    // The pipe is read once the event loop runs, also for the bytes already in it.
    notifier_ = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        ssize_t count = 0;
        while ((count = ::read(pipeEnds[0], bytes, sizeof bytes)) > 0) {
            for (ssize_t i = 0; i < count; ++i) Q_EMIT received();
        }
    });
}

}  // namespace kelvo
