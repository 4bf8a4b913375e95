#include "KelvoMac/settings/SettingsShareButton.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMimeData>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

namespace kelvo {

namespace {
// The largest file the share menu copies as text; larger ones are copied by location only.
constexpr qint64 kClipboardTextLimit = 8 * 1024 * 1024;

QString standardChooser(QWidget* parent, const QString& suggested) {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return QFileDialog::getSaveFileName(parent, QStringLiteral("Save"), folder + QLatin1Char('/') + suggested);
}

SettingsShareButton::SaveLocationChooser& chooser() {
    static SettingsShareButton::SaveLocationChooser current = standardChooser;
    return current;
}
}  // namespace

SettingsShareButton::SettingsShareButton(const QString& label, QWidget* parent) : QToolButton(parent) {
    setText(label);
    setAccessibleName(label);
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    auto* menu = new QMenu(this);
    copy_ = menu->addAction(QStringLiteral("Copy"));
    copy_->setObjectName(QStringLiteral("shareCopy"));
    save_ = menu->addAction(QStringLiteral("Save As…"));
    save_->setObjectName(QStringLiteral("shareSave"));
    setMenu(menu);
    connect(copy_, &QAction::triggered, this, [this] { copyToClipboard(); });
    connect(save_, &QAction::triggered, this, [this] { saveToFile(); });
}

void SettingsShareButton::shareFile(const QString& path) {
    file_ = path;
    link_.clear();
}

void SettingsShareButton::shareLink(const QString& address) {
    link_ = address;
    file_.clear();
}

void SettingsShareButton::copyToClipboard() {
    auto* mime = new QMimeData;
    if (!file_.isEmpty()) {
        mime->setUrls({QUrl::fromLocalFile(file_)});
        QFile input(file_);
        if (input.size() <= kClipboardTextLimit && input.open(QIODevice::ReadOnly))
            mime->setText(QString::fromUtf8(input.readAll()));
    } else {
        mime->setUrls({QUrl(link_)});
        mime->setText(link_);
    }
    QApplication::clipboard()->setMimeData(mime);
}

bool SettingsShareButton::saveToFile() {
    const QString suggested = file_.isEmpty() ? QStringLiteral("Brindle VPN link.txt") : QFileInfo(file_).fileName();
    const QString target = chooser()(window(), suggested);
    if (target.isEmpty()) return false;
    QByteArray bytes;
    if (!file_.isEmpty()) {
        QFile input(file_);
        if (!input.open(QIODevice::ReadOnly)) {
            Q_EMIT saveFailed(QStringLiteral("Couldn’t read the file to save. Prepare it again."));
            return false;
        }
        bytes = input.readAll();
    } else {
        bytes = link_.toUtf8() + '\n';
    }
    // Written beside the target and renamed over it: a failed save leaves an existing file whole.
    QSaveFile output(target);
    if (!output.open(QIODevice::WriteOnly) || output.write(bytes) != bytes.size() || !output.commit()) {
        Q_EMIT saveFailed(QStringLiteral("Couldn’t save to that location. Choose a folder you can write to."));
        return false;
    }
    return true;
}

void SettingsShareButton::setSaveLocationChooser(SaveLocationChooser replacement) {
    chooser() = replacement ? std::move(replacement) : SaveLocationChooser(standardChooser);
}

}  // namespace kelvo
