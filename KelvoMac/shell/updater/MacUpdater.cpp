#include "KelvoMac/shell/updater/MacUpdater.h"

#include <QCoreApplication>
#include <QVariant>
#include <QWidget>

#include "Platform/core/Bundle.h"
#include "Platform/core/Errors.h"

namespace kelvo {

MacUpdaterEnvironment MacUpdaterEnvironment::current() {
    MacUpdaterEnvironment environment;
    if (QCoreApplication::instance()) environment.arguments = QCoreApplication::arguments();
    environment.underTestHarness = qEnvironmentVariableIsSet("XCTestConfigurationFilePath");
    return environment;
}

MacUpdater::MacUpdater(std::map<std::string, std::string> info, MacUpdaterEnvironment environment,
                       ControllerFactory factory, QObject* parent)
    : QObject(parent), info_(std::move(info)), environment_(std::move(environment)), factory_(std::move(factory)) {}

MacUpdater::~MacUpdater() = default;

MacUpdater::ControllerFactory MacUpdater::standardFactory(const Bundle& bundle, HttpClient& http,
                                                          SleepScheduler& scheduler, UserDefaults& defaults,
                                                          QString downloadDirectory) {
    return [version = bundle.version(), build = bundle.buildNumber(), &http, &scheduler, &defaults,
            downloadDirectory](const UpdaterConfiguration& configuration) {
        AppcastUpdaterSettings settings{configuration.feedURL, configuration.publicKey, version, build,
                                        downloadDirectory};
        return std::make_unique<AppcastUpdater>(std::move(settings), http, scheduler, defaults);
    };
}

void MacUpdater::start() {
    if (controller_) return;
    const auto& arguments = environment_.arguments;
    if (arguments.contains(QStringLiteral("--uitesting")) || arguments.contains(QStringLiteral("--animation-preview")))
        return;
    if (arguments.contains(QStringLiteral("--storefront-capture"))) return;
    if (environment_.underTestHarness) return;
    const auto configuration = checkUpdaterConfiguration(info_);
    if (!configuration || !factory_) return;

    controller_ = factory_(*configuration);
    if (!controller_) return;
    // Mirror the updater's values: the current ones at once, every change after.
    setCanCheckForUpdates(controller_->canCheckForUpdates());
    setAutomaticallyChecksForUpdates(controller_->automaticallyChecksForUpdates());
    connect(controller_.get(), &AppcastUpdater::canCheckForUpdatesChanged, this, &MacUpdater::setCanCheckForUpdates);
    connect(controller_.get(), &AppcastUpdater::automaticallyChecksForUpdatesChanged, this,
            &MacUpdater::setAutomaticallyChecksForUpdates);

    try {
        controller_->startUpdater();
        isStarted_ = true;
        Q_EMIT isStartedChanged(true);
    } catch (const KelvoError& error) {
        status_ = QStringLiteral("Updates could not start: ") + QString::fromStdString(error.message());
        Q_EMIT statusChanged(status_);
    }
}

void MacUpdater::setCanCheckForUpdates(bool value) {
    if (value == canCheckForUpdates_) return;
    canCheckForUpdates_ = value;
    Q_EMIT canCheckForUpdatesChanged(value);
}

void MacUpdater::setAutomaticallyChecksForUpdates(bool value) {
    if (value == automaticallyChecksForUpdates_) return;
    automaticallyChecksForUpdates_ = value;
    Q_EMIT automaticallyChecksForUpdatesChanged(value);
}

namespace {
constexpr const char* kSuppliedUpdater = "kelvoMacUpdater";
}

void MacUpdater::supply(QWidget* window, MacUpdater* updater) {
    window->setProperty(kSuppliedUpdater, QVariant::fromValue(static_cast<QObject*>(updater)));
}

MacUpdater* MacUpdater::supplied(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        const QVariant value = w->property(kSuppliedUpdater);
        if (value.isValid()) return qobject_cast<MacUpdater*>(value.value<QObject*>());
    }
    return nullptr;
}

}  // namespace kelvo
