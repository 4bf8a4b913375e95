#include "KelvoMac/shell/MacMainWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QShowEvent>
#include <QVBoxLayout>

namespace kelvo {

namespace {
// Holds the window's content. Its minimum is what the content's layouts need for what they show
// now, and never less than the window's own minimum content size: the window takes it from here,
// so it grows when the content needs more room and lets the user shrink it when it needs less.
class ContentFrame final : public QWidget {
public:
    explicit ContentFrame(QWidget* content) {
        setObjectName(QStringLiteral("contentFrame"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(content);
    }

    QSize minimumSizeHint() const override {
        return QWidget::minimumSizeHint().expandedTo(MacMainWindow::kMinimumContentSize);
    }
};
}  // namespace

MacMainWindow::MacMainWindow(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("vpn"));
    setWindowTitle(QStringLiteral("Brindle VPN"));
    resize(kDefaultSize);

    // The application menu: the update check, the settings and quitting.
    QMenu* menu = menuBar()->addMenu(QStringLiteral("Brindle VPN"));
    menu->setObjectName(QStringLiteral("applicationMenu"));
    checkForUpdates_ = menu->addAction(QStringLiteral("Check for Updates…"));
    checkForUpdates_->setObjectName(QStringLiteral("checkForUpdatesCommand"));
    checkForUpdates_->setEnabled(false);
    menu->addSeparator();
    settings_ = menu->addAction(QStringLiteral("Settings…"));
    settings_->setObjectName(QStringLiteral("settingsCommand"));
    settings_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    settings_->setShortcutContext(Qt::ApplicationShortcut);
    menu->addSeparator();
    quit_ = menu->addAction(QStringLiteral("Quit"));
    quit_->setObjectName(QStringLiteral("quitCommand"));
    quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit_->setShortcutContext(Qt::ApplicationShortcut);
    quit_->setMenuRole(QAction::QuitRole);
}

void MacMainWindow::setContent(QWidget* content) {
    setCentralWidget(new ContentFrame(content));
}

void MacMainWindow::closeEvent(QCloseEvent* event) {
    if (closeHandler_ && !closeHandler_()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

void MacMainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!event->spontaneous()) Q_EMIT contentShown();
}

}  // namespace kelvo
