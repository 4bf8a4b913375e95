// The tray icon and its menu, where the desktop offers a tray: the status line, the main action
// while paired, "Open Brindle VPN" and "Quit".
#pragma once

#include <QObject>
#include <QString>
#include <functional>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace kelvo {

class MacTray : public QObject {
    Q_OBJECT
public:
    explicit MacTray(QObject* parent = nullptr);
    ~MacTray() override;

    static bool isAvailable();

    // What the menu shows now.
    struct Rows {
        QString statusTitle;
        bool showsPrimaryAction = false;
        QString primaryActionTitle;
        bool primaryActionEnabled = true;
    };
    void setRows(const Rows& rows);

    QMenu* menu() const { return menu_; }
    QSystemTrayIcon* icon() const { return icon_; }
    QAction* statusAction() const { return status_; }
    QAction* primaryAction() const { return primary_; }
    QAction* openAction() const { return open_; }
    QAction* quitAction() const { return quit_; }

Q_SIGNALS:
    void primaryActionTriggered();
    void openTriggered();
    void quitTriggered();

private:
    QMenu* menu_;
    QSystemTrayIcon* icon_;
    QAction* status_;
    QAction* primary_;
    QAction* separator_;
    QAction* open_;
    QAction* quit_;
};

}  // namespace kelvo
