#include "KelvoMac/settings/SettingsShareButton.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

namespace kelvo {

namespace {
// The largest file the share menu copies as text; larger ones are copied by location only.
constexpr qint64 kClipboardTextLimit = 8 * 1024 * 1024;

// A dialog of its own on the heap, opened without a nested event loop: the window it belongs to (the
// settings sheet) may be closed while it is open, and closes it too. The dialog runs loops of its
// own (its replace question, its file list's menu), and may be closed from inside one of them, so
// it is never deleted on close: it stays, hidden, with its window, which is deleted only once such
// loops have returned. An earlier one, long finished, goes when the next one opens.
void standardChooser(QWidget* parent, const QString& suggested, std::function<void(QString)> done) {
    if (parent) {
        for (auto* earlier :
             parent->findChildren<QFileDialog*>(QStringLiteral("shareSavePanel"), Qt::FindDirectChildrenOnly))
            if (!earlier->isVisible()) earlier->deleteLater();
    }
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    auto* dialog = new QFileDialog(parent, QStringLiteral("Save"), folder + QLatin1Char('/') + suggested);
    dialog->setObjectName(QStringLiteral("shareSavePanel"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [done](const QString& path) { done(path); });
    QObject::connect(dialog, &QDialog::rejected, dialog, [done] { done(QString()); });
    dialog->open();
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

void SettingsShareButton::saveToFile() {
    const QString suggested = file_.isEmpty() ? QStringLiteral("Brindle VPN link.txt") : QFileInfo(file_).fileName();
    chooser()(window(), suggested, [self = QPointer<SettingsShareButton>(this)](const QString& target) {
        if (self && !target.isEmpty()) self->writeTo(target);
    });
}

void SettingsShareButton::writeTo(const QString& target) {
    QByteArray bytes;
    if (!file_.isEmpty()) {
        QFile input(file_);
        if (!input.open(QIODevice::ReadOnly)) {
            Q_EMIT saveFailed(QStringLiteral("Couldn’t read the file to save. Prepare it again."));
            return;
        }
        bytes = input.readAll();
    } else {
        bytes = link_.toUtf8() + '\n';
    }
    // Written beside the target and renamed over it: a failed save leaves an existing file whole.
    QSaveFile output(target);
    if (!output.open(QIODevice::WriteOnly) || output.write(bytes) != bytes.size() || !output.commit())
        Q_EMIT saveFailed(QStringLiteral("Couldn’t save to that location. Choose a folder you can write to."));
}

void SettingsShareButton::setSaveLocationChooser(SaveLocationChooser replacement) {
    chooser() = replacement ? std::move(replacement) : SaveLocationChooser(standardChooser);
}

}  // namespace kelvo
