// The application's self-update wrapper: starts the updater once per process, and only for a
// build whose update channel, identifier, feed address and signing key agree; in test, preview
// and capture runs it stays off. Publishes what the "Check for Updates…" command and the
// settings show.
#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QString>
#include <QStringList>

#include "KelvoMac/shell/updater/AppcastUpdater.h"
#include "KelvoMac/shell/updater/UpdaterConfiguration.h"

class QWidget;

namespace kelvo {

class Bundle;

// What the start decision reads of the process.
struct MacUpdaterEnvironment {
    QStringList arguments;
    bool underTestHarness = false;  // the variable "XCTestConfigurationFilePath" is set
    // The running process's arguments and environment.
    static MacUpdaterEnvironment current();
};

class MacUpdater final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
    Q_PROPERTY(bool automaticallyChecksForUpdates READ automaticallyChecksForUpdates NOTIFY
                   automaticallyChecksForUpdatesChanged)
    Q_PROPERTY(bool isStarted READ isStarted NOTIFY isStartedChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)

public:
    // Makes the updater for a configuration that passed the check, not yet started.
    using ControllerFactory = std::function<std::unique_ptr<AppcastUpdater>(const UpdaterConfiguration&)>;

    MacUpdater(std::map<std::string, std::string> info, MacUpdaterEnvironment environment, ControllerFactory factory,
               QObject* parent = nullptr);
    ~MacUpdater() override;

    // The application's factory: the updater on these layers, downloading into `downloadDirectory`.
    static ControllerFactory standardFactory(const Bundle& bundle, HttpClient& http, SleepScheduler& scheduler,
                                             UserDefaults& defaults, QString downloadDirectory);

    // Starts the updater at most once.
    void start();

    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    bool automaticallyChecksForUpdates() const { return automaticallyChecksForUpdates_; }
    bool isStarted() const { return isStarted_; }
    QString status() const { return status_; }
    // The updater, once start() made it; the command and settings call it directly.
    AppcastUpdater* controller() const { return controller_.get(); }

    // The wrapper the application supplies to everything shown in a window: set on the window,
    // found from any widget inside it (or a dialog parented to it); none when nothing was supplied.
    static void supply(QWidget* window, MacUpdater* updater);
    static MacUpdater* supplied(const QWidget* widget);

Q_SIGNALS:
    void canCheckForUpdatesChanged(bool value);
    void automaticallyChecksForUpdatesChanged(bool value);
    void isStartedChanged(bool value);
    void statusChanged(const QString& status);

private:
    void setCanCheckForUpdates(bool value);
    void setAutomaticallyChecksForUpdates(bool value);

    std::map<std::string, std::string> info_;
    MacUpdaterEnvironment environment_;
    ControllerFactory factory_;
    bool canCheckForUpdates_ = false;
    bool automaticallyChecksForUpdates_ = false;
    bool isStarted_ = false;
    QString status_ = QStringLiteral("Updates are not configured for this build.");
    std::unique_ptr<AppcastUpdater> controller_;
};

}  // namespace kelvo
