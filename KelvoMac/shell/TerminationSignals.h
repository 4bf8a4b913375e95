// Ends the application's event loop normally on SIGINT or SIGTERM (Ctrl+C in the terminal that
// started it, or a polite kill), so that what is torn down at exit is torn down. The signal
// handler only writes to a pipe; the quit itself runs on the event loop.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace kelvo {

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; one instance per process. Needs the application object.
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

private:
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kelvo
