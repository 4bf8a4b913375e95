#include "KelvoMac/shell/updater/AppcastUpdater.h"

#include <chrono>

#include <QDir>
#include <QSaveFile>

#include "Platform/app/HttpClient.h"
#include "Platform/app/SleepScheduler.h"
#include "Platform/app/UserDefaults.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Errors.h"
#include "Platform/core/URL.h"

namespace kelvo {

using namespace std::chrono_literals;

namespace {

constexpr auto kFirstCheckDelay = 60s;
constexpr auto kCheckInterval = 24h;
constexpr auto kTransferTimeout = 60s;

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

// The package's file name from the last segment of its address: plain names only, so a feed
// cannot make the download land outside the download folder.
std::optional<QString> packageFileName(const URL& url) {
    const std::string path = url.path();
    const std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.empty() || name.size() > 128 || name.front() == '.') return std::nullopt;
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-' || c == '+' || c == '~';
        if (!plain) return std::nullopt;
    }
    return text(name);
}

}  // namespace

AppcastUpdater::AppcastUpdater(AppcastUpdaterSettings settings, HttpClient& http, SleepScheduler& scheduler,
                               UserDefaults& defaults, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), http_(http), scheduler_(scheduler), defaults_(defaults) {}

// A running check ends with CancellationError before it touches this object again.
AppcastUpdater::~AppcastUpdater() {
    checkTask_.cancel();
    if (scheduledTimer_) scheduler_.cancel(scheduledTimer_);
}

void AppcastUpdater::startUpdater() {
    if (started_) return;
    if (settings_.downloadDirectory.isEmpty() || !QDir().mkpath(settings_.downloadDirectory))
        throw KelvoError("The download folder could not be created.");
    started_ = true;
    setCanCheck(true);
    if (automaticallyChecksForUpdates()) scheduleNext(kFirstCheckDelay);
}

bool AppcastUpdater::automaticallyChecksForUpdates() const {
    return defaults_.boolean(kAutomaticChecksKey).value_or(true);
}

void AppcastUpdater::setAutomaticallyChecksForUpdates(bool on) {
    if (on == automaticallyChecksForUpdates()) return;
    defaults_.setBoolean(kAutomaticChecksKey, on);
    if (!on && scheduledTimer_) scheduler_.cancel(std::exchange(scheduledTimer_, 0));
    if (on && started_ && !scheduledTimer_) scheduleNext(kFirstCheckDelay);
    Q_EMIT automaticallyChecksForUpdatesChanged(on);
}

void AppcastUpdater::scheduleNext(std::chrono::nanoseconds after) {
    if (scheduledTimer_) scheduler_.cancel(scheduledTimer_);
    scheduledTimer_ = scheduler_.schedule(scheduler_.clock().continuous() + after, [this] {
        scheduledTimer_ = 0;
        if (!automaticallyChecksForUpdates()) return;
        scheduleNext(kCheckInterval);
        if (canCheck_) begin(false);
    });
}

void AppcastUpdater::checkForUpdates() {
    if (!started_ || !canCheck_) return;
    begin(true);
}

void AppcastUpdater::begin(bool userInitiated) {
    setCanCheck(false);
    checkTask_ =
        TaskHandle<>::start([this, userInitiated](CancellationToken token) { return run(userInitiated, token); });
}

void AppcastUpdater::setCanCheck(bool value) {
    if (value == canCheck_) return;
    canCheck_ = value;
    Q_EMIT canCheckForUpdatesChanged(value);
}

QCoro::Task<> AppcastUpdater::run(bool userInitiated, CancellationToken token) {
    QString status = co_await check(token);  // a cancelled check ends here, object gone or not
    lastStatus_ = status;
    setCanCheck(true);
    Q_EMIT checkFinished(userInitiated, status);
}

QCoro::Task<QString> AppcastUpdater::check(CancellationToken token) {
    HttpRequest request;
    request.url = settings_.feedURL;
    request.timeout = kTransferTimeout;
    HttpResponse response;
    try {
        response = co_await http_.send(request, token, kMaxFeedBytes);
    } catch (const HttpBodyTooLarge&) {
        co_return QStringLiteral("Couldn’t check for updates: the update feed is too large.");
    } catch (const PlatformError&) {
        co_return QStringLiteral("Couldn’t check for updates: the update feed could not be reached.");
    }
    if (response.status != 200)
        co_return QStringLiteral("Couldn’t check for updates: the update feed answered with HTTP %1.")
            .arg(response.status);

    Appcast appcast;
    try {
        appcast = parseAppcast(std::string(response.body.begin(), response.body.end()));
    } catch (const KelvoError&) {
        co_return QStringLiteral("Couldn’t check for updates: the update feed could not be read.");
    }
    const auto newest = newestItem(appcast);
    if (!newest) co_return QStringLiteral("Couldn’t check for updates: the update feed lists no valid update.");

    const auto running = AppcastVersion::parse(settings_.appVersion, settings_.appBuild);
    if (running && !(*running < newest->version)) co_return QStringLiteral("Brindle VPN is up to date.");
    co_return co_await download(*newest, token);
}

QCoro::Task<QString> AppcastUpdater::download(AppcastItem item, CancellationToken token) {
    const QString version = text(item.version.text());
    const auto url = URL::parse(item.url);
    const auto host = url ? url->host() : std::nullopt;
    if (!url || url->scheme() != "https" || !host || host->empty() || url->user() || url->password())
        co_return QStringLiteral("Brindle VPN %1 was not downloaded: its download address is not a secure address.")
            .arg(version);
    const auto fileName = packageFileName(*url);
    if (!fileName)
        co_return QStringLiteral("Brindle VPN %1 was not downloaded: its file name is not acceptable.").arg(version);
    if (item.length > kMaxPackageBytes)
        co_return QStringLiteral("Brindle VPN %1 was not downloaded: it is larger than an update may be.").arg(version);

    HttpRequest request;
    request.url = item.url;
    request.timeout = kTransferTimeout;
    HttpResponse response;
    try {
        response = co_await http_.send(request, token, static_cast<std::size_t>(item.length));
    } catch (const HttpBodyTooLarge&) {
        co_return QStringLiteral("Brindle VPN %1 was discarded: its size does not match the update feed.").arg(version);
    } catch (const PlatformError&) {
        co_return QStringLiteral("Brindle VPN %1 could not be downloaded.").arg(version);
    } catch (const std::invalid_argument&) {
        co_return QStringLiteral("Brindle VPN %1 was not downloaded: its download address is not a secure address.")
            .arg(version);
    }
    if (response.status != 200)
        co_return QStringLiteral("Brindle VPN %1 could not be downloaded (HTTP %2).").arg(version).arg(response.status);
    if (response.body.size() != item.length)
        co_return QStringLiteral("Brindle VPN %1 was discarded: its size does not match the update feed.").arg(version);
    if (!crypto::ed25519Verify(settings_.publicKey, item.signature, response.body))
        co_return QStringLiteral("Brindle VPN %1 was discarded: its signature is not valid.").arg(version);

    // Written to a temporary file and moved into place only when complete.
    const QString path = QDir(settings_.downloadDirectory).filePath(*fileName);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(reinterpret_cast<const char*>(response.body.data()), static_cast<qint64>(response.body.size())) !=
            static_cast<qint64>(response.body.size()) ||
        !file.commit())
        co_return QStringLiteral("Brindle VPN %1 could not be saved in %2.").arg(version, settings_.downloadDirectory);
    downloaded_ = path;
    Q_EMIT updateDownloaded(version, path);
    co_return QStringLiteral("Brindle VPN %1 was downloaded and verified: %2. Install it with your package manager.")
        .arg(version, path);
}

}  // namespace kelvo
