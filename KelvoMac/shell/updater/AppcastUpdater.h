// The application's own small updater: it reads the update feed, compares the newest release
// with the running one, downloads the package and keeps it only when its length and Ed25519
// signature are right. It does not install anything: installing a package is the system package
// manager's job, so a verified download ends with a status that says where the package is.
//
// Checks run on the user's request and, while automatic checks are on, a minute after start and
// then once a day, on the injected clock.
#pragma once

#include <optional>

#include <QObject>
#include <QString>

#include "KelvoMac/shell/updater/Appcast.h"
#include "Platform/app/TaskHandle.h"
#include "Platform/core/Bytes.h"

namespace kelvo {

class HttpClient;
class SleepScheduler;
class UserDefaults;

struct AppcastUpdaterSettings {
    std::string feedURL;
    Bytes publicKey;         // Ed25519, 32 bytes
    std::string appVersion;  // the running release, e.g. "1.0.0"
    std::string appBuild;    // its build number
    QString downloadDirectory;
};

class AppcastUpdater final : public QObject {
    Q_OBJECT

public:
    static constexpr std::size_t kMaxFeedBytes = 1024 * 1024;
    static constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;
    // The user-defaults key of the automatic-check setting (on unless the user turned it off).
    static constexpr const char* kAutomaticChecksKey = "automatic-update-checks-v1";

    AppcastUpdater(AppcastUpdaterSettings settings, HttpClient& http, SleepScheduler& scheduler, UserDefaults& defaults,
                   QObject* parent = nullptr);
    ~AppcastUpdater() override;

    // Starts the updater: makes sure the download folder exists and, when automatic checks are
    // on, schedules them. Throws KelvoError when it cannot start.
    void startUpdater();
    bool isStarted() const { return started_; }

    bool canCheckForUpdates() const { return canCheck_; }
    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool on);

    // A check on the user's behalf; its outcome is told with checkFinished(true, …).
    void checkForUpdates();

    QString lastStatus() const { return lastStatus_; }
    // The path of the last verified download.
    std::optional<QString> downloadedPackage() const { return downloaded_; }

Q_SIGNALS:
    void canCheckForUpdatesChanged(bool canCheck);
    void automaticallyChecksForUpdatesChanged(bool on);
    // A newer release was downloaded and verified; sent before checkFinished.
    void updateDownloaded(const QString& version, const QString& path);
    void checkFinished(bool userInitiated, const QString& status);

private:
    void begin(bool userInitiated);
    void scheduleNext(std::chrono::nanoseconds after);
    void setCanCheck(bool value);
    QCoro::Task<> run(bool userInitiated, CancellationToken token);
    QCoro::Task<QString> check(CancellationToken token);
    QCoro::Task<QString> download(AppcastItem item, CancellationToken token);

    AppcastUpdaterSettings settings_;
    HttpClient& http_;
    SleepScheduler& scheduler_;
    UserDefaults& defaults_;
    bool started_ = false;
    bool canCheck_ = false;
    QString lastStatus_;
    std::optional<QString> downloaded_;
    TaskHandle<> checkTask_;
    std::uint64_t scheduledTimer_ = 0;
};

}  // namespace kelvo
