// Tells the user what an update check found: always after a check they asked for, and after an
// automatic check only when it downloaded a new release. A plain message box over `parent`.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace kelvo {

class AppcastUpdater;

class UpdateCheckAlert final : public QObject {
    Q_OBJECT

public:
    UpdateCheckAlert(AppcastUpdater& updater, QWidget* parent);

private:
    void show(const QString& status);

    QPointer<QWidget> parent_;
    bool downloaded_ = false;
};

}  // namespace kelvo
