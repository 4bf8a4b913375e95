#include "KelvoMac/shell/updater/UpdateCheckAlert.h"

#include <QMessageBox>

#include "KelvoMac/shell/updater/AppcastUpdater.h"

namespace kelvo {

UpdateCheckAlert::UpdateCheckAlert(AppcastUpdater& updater, QWidget* parent) : QObject(&updater), parent_(parent) {
    connect(&updater, &AppcastUpdater::updateDownloaded, this, [this] { downloaded_ = true; });
    connect(&updater, &AppcastUpdater::checkFinished, this, [this](bool userInitiated, const QString& status) {
        const bool downloaded = std::exchange(downloaded_, false);
        if (userInitiated || downloaded) show(status);
    });
}

void UpdateCheckAlert::show(const QString& status) {
    auto* box =
        new QMessageBox(QMessageBox::Information, QStringLiteral("Software Update"), status, QMessageBox::Ok, parent_);
    box->setObjectName(QStringLiteral("updateCheckAlert"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);  // the package's path can be copied
    box->open();
}

}  // namespace kelvo
