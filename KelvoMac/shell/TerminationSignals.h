// Reports SIGINT and SIGTERM (Ctrl+C in the terminal that started it, a polite kill, a session
// manager's logout) on the event loop, so that the application ends through its own quit and
// what is torn down at exit is torn down. The signal handler only writes to a pipe. The handlers
// and the pipe stay for the rest of the process: a signal that comes once the reporting has ended
// (while the application tears down and removes its files) changes nothing, and the run ends as
// the quit already decided.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace kelvo {

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; one instance per process. Needs the application object.
    explicit TerminationSignals(QObject* parent = nullptr);

Q_SIGNALS:
    // Once per signal delivered (signals that arrive together may be reported once).
    void received();

private:
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kelvo
