// The backend updater: finds, verifies and applies backend updates. This first form holds no
// update; the updater itself fills it in.
#pragma once

#include <QObject>

namespace kelvo {

class BackendUpdater : public QObject {
    Q_OBJECT

public:
    explicit BackendUpdater(QObject* parent = nullptr) : QObject(parent) {}
};

}  // namespace kelvo
