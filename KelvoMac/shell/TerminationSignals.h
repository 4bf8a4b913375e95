// Reports SIGINT, SIGTERM and SIGHUP (Ctrl+C in the terminal that started it, a polite kill, the
// closing of that terminal, a session's end: logind has a session's processes sent SIGTERM and
// then SIGHUP) on the event loop, so that the application ends through its own quit and what is
// torn down at exit is torn down; a SIGHUP ignored at the launch (nohup) stays ignored. The signal
// handler only writes to a pipe. The handlers are installed first thing in the launch, before
// anything is made that the quit must remove: a signal that comes before the event loop runs
// waits in the pipe and is reported once it runs. The handlers and the pipe stay for the rest of
// the process: a signal that comes once the reporting has ended (while the application tears down
// and removes its files) changes nothing, and the run ends as the quit already decided.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace kelvo {

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // Catches the signals from now on, keeping each until an instance reports it. Call first thing
    // in main; needs nothing else. Later calls change nothing. When no pipe can be made the signals
    // keep their default action.
    static void install();
    // Whether a signal has been caught since then: a launch that is not done yet may end at once.
    static bool caught();

    // Reports what was caught since `install()` (which it calls if need be), the signals before it
    // included, and what comes later. One instance per process; needs the application object.
    explicit TerminationSignals(QObject* parent = nullptr);

Q_SIGNALS:
    // Once per signal delivered (signals that arrive together may be reported once).
    void received();

private:
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kelvo
