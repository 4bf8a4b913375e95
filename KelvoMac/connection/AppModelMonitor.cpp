// The live-status monitor, the application's main loop: while anything is in flight it pauses,
// checks the pairing and hands the next server snapshot to the reconciliation. It ends by itself
// when nothing is in flight any more.
#include <QPointer>

#include "KelvoMac/connection/AppModel.h"
#include "Platform/core/Errors.h"

namespace kelvo {

using namespace std::chrono_literals;

namespace {
bool isOpenOrOpening(const std::optional<PairingWindowStatus>& window) {
    return window && (window->state == "open" || window->state == "opening");
}
}  // namespace

bool AppModel::sessionNeedsWatching() const {
    auto state = session_.serverState;
    return state == ServerState::starting || state == ServerState::stopping || state == ServerState::deleting ||
           wantsConnection_ || session_.locationSwitch.has_value();
}

bool AppModel::monitorMayRun() const {
    return connectionActivity_.isForeground() || connectionActivity_.holdsToken();
}

std::optional<std::chrono::nanoseconds> AppModel::monitorInterval() const {
    if (pendingEnrollment_ && pendingEnrollment_->invitation.expiresAt > clock().now()) return 4s;
    if (isOpenOrOpening(pairingWindow_)) return 4s;
    if (switchStage_) return std::nullopt;
    auto state = session_.serverState;
    if (pendingStart_ || disconnecting_ || connectingTunnel_ || wantsConnection_ || command_ ||
        state == ServerState::starting || state == ServerState::stopping || state == ServerState::deleting ||
        session_.locationSwitch)
        return isDemo_ ? std::chrono::nanoseconds(500ms) : std::chrono::nanoseconds(4s);
    return std::nullopt;
}

void AppModel::ensureMonitoring() {
    if (!monitorMayRun() || monitor_ || !monitorInterval()) return;
    auto generation = newIdentifier();
    setMonitorGeneration(generation);
    QPointer<AppModel> model(this);
    setMonitor(startTask(
        [model, generation](CancellationToken token) { return monitorLiveStatus(model, generation, token); }));
}

QCoro::Task<> AppModel::monitorLiveStatus(QPointer<AppModel> model, std::string generation, CancellationToken token) {
    // The model as it is after a wait: null when it is gone, the loop was cancelled or a newer
    // loop (or stopMonitoring) owns the state.
    auto current = [&]() -> AppModel* {
        AppModel* self = model.data();
        if (self == nullptr || token.isCancelled() || self->monitorGeneration_ != generation) return nullptr;
        return self;
    };
    for (;;) {
        AppModel* self = current();
        if (self == nullptr || !self->monitorMayRun() || !self->monitorInterval()) break;
        auto pause = *self->monitorInterval();
        auto client = self->client_;
        // The preview counts as paired here: its simulated server is followed like a real one.
        bool paired = self->isPaired_ || self->isDemo_;
        if (!self->pendingEnrollment_ && paired && !self->switchStage_ && self->sessionNeedsWatching() && client &&
            client->liveSupported() == true && !isOpenOrOpening(self->pairingWindow_))
            pause = 50ms;
        try {
            co_await sleepFor(self->scheduler(), pause, token);
        } catch (const CancellationError&) {
            break;
        }
        if ((self = current()) == nullptr) break;
        co_await self->refreshPairing();
        if ((self = current()) == nullptr) break;
        paired = self->isPaired_ || self->isDemo_;
        if (self->pendingEnrollment_ || !paired || self->switchStage_ || !self->sessionNeedsWatching()) continue;
        client = self->client_;
        if (!client) {
            co_await self->refreshStatus(std::nullopt, token);
            continue;
        }
        std::optional<ServerSession> snapshot;
        try {
            snapshot = co_await client->refreshLiveStatus(token);
        } catch (const std::exception&) {
        }
        if ((self = current()) == nullptr) break;
        if (snapshot) {
            co_await self->refreshStatus(std::move(snapshot), token);
            continue;
        }
        self->setStatusError(std::string("Live status interrupted. Reconnecting…"));
        try {
            co_await sleepFor(self->scheduler(), 3s, token);
        } catch (const CancellationError&) {
            break;
        }
    }
    endMonitoring(model, generation);
}

void AppModel::endMonitoring(QPointer<AppModel> model, const std::string& generation) {
    AppModel* self = model.data();
    if (self == nullptr || self->monitorGeneration_ != generation) return;
    if (auto client = self->client_) client->stopLiveUpdates();
    self->setMonitor(TaskHandle<void>());
}

}  // namespace kelvo
