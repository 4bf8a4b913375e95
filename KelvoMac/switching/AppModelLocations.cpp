// The model's location list.
#include <QPointer>

#include "KelvoMac/connection/AppModel.h"
#include "Platform/core/Errors.h"

namespace kelvo {

QCoro::Task<> AppModel::loadLocations(bool force) {
    QPointer<AppModel> self(this);
    auto current = client_;
    if (!current || loadingLocations_ || !(isDemo_ || isPaired_)) co_return;
    if (!force && locationsLoadedAt_ && clock().now() - *locationsLoadedAt_ < 300) co_return;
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
        setLocationError("Couldn’t load locations. Try again.");
    }
    setLoadingLocations(false);
}

}  // namespace kelvo
