#include "KelvoMac/shell/MacTray.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QKeySequence>
#include <QMenu>
#include <QPalette>
#include <QSystemTrayIcon>

#include "KelvoMac/shell/ShellSymbol.h"

namespace kelvo {

namespace {
// The tray mark is a one-colour template: drawn in the panel's text colour.
QIcon trayMark() {
    const QColor ink = QApplication::palette().color(QPalette::WindowText);
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(ShellSymbol::pixmap(QStringLiteral("MenuBarMark"), ink, size));
    return icon;
}
}  // namespace

MacTray::MacTray(QObject* parent) : QObject(parent), menu_(new QMenu), icon_(new QSystemTrayIcon(this)) {
    menu_->setObjectName(QStringLiteral("trayMenu"));
    status_ = menu_->addAction(QString());
    status_->setObjectName(QStringLiteral("trayStatus"));
    status_->setEnabled(false);  // a text row, not an action
    primary_ = menu_->addAction(QString());
    primary_->setObjectName(QStringLiteral("trayPrimaryAction"));
    separator_ = menu_->addSeparator();
    open_ = menu_->addAction(QStringLiteral("Open Brindle VPN"));
    open_->setObjectName(QStringLiteral("trayOpen"));
    quit_ = menu_->addAction(QStringLiteral("Quit"));
    quit_->setObjectName(QStringLiteral("trayQuit"));
    quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(primary_, &QAction::triggered, this, &MacTray::primaryActionTriggered);
    connect(open_, &QAction::triggered, this, &MacTray::openTriggered);
    connect(quit_, &QAction::triggered, this, &MacTray::quitTriggered);

    icon_->setIcon(trayMark());
    icon_->setContextMenu(menu_);
    // A pull-down menu: a plain click on the icon shows the same menu as the context click.
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
    });
    setRows({});
    icon_->show();
}

MacTray::~MacTray() {
    delete menu_;
}

bool MacTray::isAvailable() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void MacTray::setRows(const Rows& rows) {
    status_->setText(rows.statusTitle);
    status_->setVisible(!rows.statusTitle.isEmpty());
    primary_->setVisible(rows.showsPrimaryAction);
    primary_->setText(rows.primaryActionTitle);
    primary_->setEnabled(rows.primaryActionEnabled);
    // The tray's label: no text of its own, the status for assistive technology and the tooltip.
    icon_->setToolTip(QStringLiteral("Brindle VPN: ") + rows.statusTitle);
}

}  // namespace kelvo
