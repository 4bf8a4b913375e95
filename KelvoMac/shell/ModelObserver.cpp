#include "KelvoMac/shell/ModelObserver.h"

#include <QMetaMethod>
#include <QMetaProperty>
#include <QTimer>

namespace kelvo {

ModelObserver::ModelObserver(std::function<void()> refresh, QObject* parent)
    : QObject(parent), refresh_(std::move(refresh)) {}

void ModelObserver::watch(QObject* object) {
    if (!object) return;
    const QMetaObject* meta = object->metaObject();
    const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("changed()"));
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (property.hasNotifySignal()) {
            connect(object, property.notifySignal(), this, slot, Qt::UniqueConnection);
        }
    }
}

void ModelObserver::unwatch(QObject* object) {
    if (object) disconnect(object, nullptr, this, nullptr);
}

void ModelObserver::changed() {
    if (scheduled_) return;
    scheduled_ = true;
    QTimer::singleShot(0, this, [this] { refreshNow(); });
}

void ModelObserver::refreshNow() {
    scheduled_ = false;
    if (refresh_) refresh_();
}

}  // namespace kelvo
