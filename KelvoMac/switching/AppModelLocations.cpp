// The model's location list and the user's choice of a region.
#include <QPointer>
#include <cstdio>

#include "KelvoMac/api/DeviceAccessError.h"
#include "KelvoMac/connection/AppModel.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {
constexpr double reloadInterval = 300;  // seconds between unforced loads

// The failure as the platform error it stands for: a domain and a number.
std::string errorCode(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const PlatformError& e) {
        switch (e.domain()) {
            case PlatformError::Domain::Transport: return "transport:" + std::to_string(e.code());
            case PlatformError::Domain::Keychain: return "keychain:" + std::to_string(e.code());
            case PlatformError::Domain::File: return "file:" + std::to_string(e.code());
        }
    } catch (const DeviceAccessError& e) {
        return "DeviceAccessError:" + std::to_string(static_cast<int>(e.value()));
    } catch (const KelvoError&) {
        return "KelvoError:0";
    } catch (...) {
    }
    return "error:0";
}
}  // namespace

QCoro::Task<> AppModel::loadLocations(bool force) {
    QPointer<AppModel> self(this);
    auto current = client_;
    if (!current || loadingLocations_ || !(isDemo_ || isPaired_)) co_return;
    if (!force && locationsLoadedAt_ && clock().now() - *locationsLoadedAt_ < reloadInterval) co_return;
    setLoadingLocations(true);
    try {
        auto list = co_await current->fetchLocations();
        if (!self) co_return;
        setLocations(std::move(list));
        setLocationsLoadedAt(clock().now());
        setLocationError(std::nullopt);
    } catch (const CancellationError&) {
        if (self) setLoadingLocations(false);
        throw;
    } catch (const std::exception&) {
        if (!self) co_return;
        writeTimingLine("KELVO_LOCATIONS_ERROR=" + errorCode(std::current_exception()));
        setLocationError("Couldn’t load locations. Try again.");
    }
    setLoadingLocations(false);
}

void AppModel::selectRegion(const VPNLocation& location) {
    if (!location.available) return;
    if (switchStage_ || session_.locationSwitch || command_ || pendingStart_ || isDeleting()) return;
    if (!canSwitchLocation()) return;
    setShowLocations(false);
    setSelectedRegion(location.region);
    setHasPendingLocationSelection(true);
    if (!isUITesting_) defaults_->setString("selectedRegion", selectedRegion_);
}

}  // namespace kelvo
