// The backend installer: takes a setup link and installs a new backend into the user's AWS
// account. This first form takes the link in and keeps the record; redemption and the installation
// steps come with the installer itself.
#pragma once

#include <QObject>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "KelvoMac/installer/NativeInstallRecord.h"

namespace kelvo {

class NativeInstaller : public QObject {
    Q_OBJECT

public:
    explicit NativeInstaller(QObject* parent = nullptr);

    const std::optional<NativeInstallRecord>& record() const { return record_; }
    bool isBusy() const { return busy_; }

    // The intake of a setup link, checked against the Bundle value KelvoSetupOrigin; the link's
    // refusal is thrown unchanged. The link of the stored record is ignored; while a step runs it
    // fails with "Setup is busy. Wait for the current step to finish, then open your link again.".
    QCoro::Task<> openSetupLink(std::string text);

Q_SIGNALS:
    void recordChanged();

private:
    std::optional<NativeInstallRecord> record_;
    bool busy_ = false;
};

}  // namespace kelvo
