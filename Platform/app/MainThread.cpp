/*
 * Queues work on the application object's event loop, or runs it inline when no application
 * exists.
 */
#include "Platform/app/MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace kelvo {

void postToMainThread(std::function<void()> work) {
    auto* app = QCoreApplication::instance();
    if (!app) {
        work();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

}  // namespace kelvo
