// Keeps a view in step with the objects it reads: every change signal of the watched objects'
// properties schedules one refresh, run once the current work of the event loop is done, so a
// burst of field writes rebuilds the view once and never in the middle of an operation.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <vector>

namespace kelvo {

class ModelObserver : public QObject {
    Q_OBJECT
public:
    ModelObserver(std::function<void()> refresh, QObject* parent);

    // Watches every notifying property of `object` (until it is gone or unwatch drops it).
    void watch(QObject* object);
    void unwatch(QObject* object);
    // Runs the refresh now instead of later.
    void refreshNow();

public Q_SLOTS:
    void changed();

private:
    std::function<void()> refresh_;
    bool scheduled_ = false;
};

}  // namespace kelvo
