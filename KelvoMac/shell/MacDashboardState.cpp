#include "KelvoMac/shell/MacDashboardState.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

#include "KelvoCore/TunnelState.h"
#include "KelvoCore/VPNLocation.h"
#include "KelvoMac/connection/AppModel.h"
#include "KelvoMac/shell/ShellText.h"

namespace kelvo {

namespace {
TunnelState tunnelState(const AppModel& model) {
    return model.tunnel() ? model.tunnel()->state() : TunnelState::disconnected;
}

const VPNLocation* selectedLocation(const AppModel& model) {
    for (const VPNLocation& location : model.locations()) {
        if (location.region == model.selectedRegion()) return &location;
    }
    return nullptr;
}

bool updateRecorded(const AppModel& model) {
    return model.backendUpdater() && model.backendUpdater()->record();
}
}  // namespace

ConnectionOrbState MacDashboardState::orbState(const AppModel& model) {
    const TunnelState tunnel = tunnelState(model);
    if (model.command() == std::optional<std::string>("stopping")) return ConnectionOrbState::stopping;
    if (model.session().serverState == ServerState::stopping) return ConnectionOrbState::stopping;
    if (tunnel == TunnelState::disconnecting) return ConnectionOrbState::stopping;
    if (model.isDeleting()) return ConnectionOrbState::stopping;
    // A switch that is only preparing keeps the running connection's look.
    if (const auto stage = model.switchStage(); stage && *stage != AppModel::SwitchStage::preparing) {
        return ConnectionOrbState::connecting;
    }
    if (tunnel == TunnelState::connected) return ConnectionOrbState::connected;
    if (model.isConnectionRequested()) return ConnectionOrbState::connecting;
    return ConnectionOrbState::idle;
}

std::optional<std::string> MacDashboardState::connectedRegion(const AppModel& model) {
    if (tunnelState(model) != TunnelState::connected) return std::nullopt;
    return model.switchConnectedRegion().value_or(model.session().region);
}

QString MacDashboardState::selectedLocationName(const AppModel& model) {
    const VPNLocation* selected = selectedLocation(model);
    return QString::fromStdString(selected ? selected->name : model.selectedRegion());
}

VPNLocation MacDashboardState::switchDestination(const AppModel& model) {
    if (const VPNLocation* selected = selectedLocation(model)) return *selected;
    return VPNLocation(model.selectedRegion(), model.selectedRegion(), "AWS", "", true);
}

std::optional<QString> MacDashboardState::schedule(const AppModel& model) {
    const ServerSession& session = model.session();
    if (!session.expiresAt || session.desired != "on") return std::nullopt;
    if (session.shutdownHours && *session.shutdownHours == 0) return QStringLiteral("Server stays on");
    // The session's own expiry, shown as a time of day in the user's locale.
    const QDateTime expiry = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(*session.expiresAt * 1000));
    // Hours and minutes: some locales' short format (the C locale's) carries seconds as well.
    QString format = QLocale().timeFormat(QLocale::ShortFormat);
    format.remove(QRegularExpression(QStringLiteral("[:.]?s+")));
    return QStringLiteral("Until ") + QLocale().toString(expiry.time(), format);
}

MacLocationSidebar::State MacDashboardState::sidebar(const AppModel& model) {
    MacLocationSidebar::State state;
    state.locations = model.locations();
    state.selectedRegion = model.selectedRegion();
    state.connectedRegion = connectedRegion(model);
    state.locationError = model.locationError();
    state.loadingLocations = model.loadingLocations();
    state.canSwitchLocation = model.canSwitchLocation();
    return state;
}

MacDashboardDetail::State MacDashboardState::detail(const AppModel& model) {
    using Context = MacDashboardDetail::ContextControl;
    MacDashboardDetail::State state;
    const TunnelState tunnel = tunnelState(model);
    state.orbState = orbState(model);
    state.updateRecorded = updateRecorded(model);
    state.updateFailed = model.backendUpdater() && model.backendUpdater()->error().has_value();
    state.orbVisible = !model.showSettings();
    state.headline = ShellText::qt(model.statusTitle());
    if (const auto title = model.switchTitle()) {
        state.subline = ShellText::qt(*title);
    } else if (tunnel == TunnelState::connected) {
        state.subline = QStringLiteral("Connected to ") + ShellText::qt(model.connectedLocationName());
    } else {
        state.subline = ShellText::qt(model.statusDetail());
    }
    state.primaryActionTitle = ShellText::qt(model.primaryActionTitle());

    const auto stage = model.switchStage();
    if (state.updateRecorded) {
        state.context = Context::updateProgress;
    } else if (state.orbState == ConnectionOrbState::connecting) {
        state.context = Context::cancelConnection;
    } else if (stage == AppModel::SwitchStage::preparing) {
        state.context = Context::cancelSwitch;
    } else if (model.selectionDiffersFromConnection() && !stage) {
        state.context = Context::switchTo;
    }
    state.switchTargetName = selectedLocationName(model);
    const std::int64_t devices = model.session().activeDevices.value_or(0);
    const VPNLocation* selected = selectedLocation(model);
    state.switchEnabled = model.selectionDiffersFromConnection() && model.canSwitchLocation() &&
                          (!selected || selected->available) && devices <= 1;
    state.otherDevicesBlockSwitch = devices > 1;

    if (model.statusError()) {
        state.message = ShellText::qt(*model.statusError());
    } else if (model.message()) {
        state.message = ShellText::qt(*model.message());
    }
    state.messageIsSuccess = model.showsSuccessMessage();

    state.locationValue =
        model.hasActiveConnection() ? ShellText::qt(model.connectedLocationName()) : selectedLocationName(model);
    state.vpnValue = QString::fromLatin1(title(tunnel).data(), static_cast<int>(title(tunnel).size()));
    state.serverValue = ShellText::qt(model.serverStatusLabel());
    state.schedule = schedule(model);
    state.showsBackendUpdate = model.showsBackendUpdate();
    return state;
}

}  // namespace kelvo
