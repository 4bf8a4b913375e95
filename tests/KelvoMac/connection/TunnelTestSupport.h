// Running the application's tunnel side against the in-process tunnel service on virtual time:
// virtual time moves only while no request to the service waits for its answer, so a time limit
// never passes while the real socket works; stops the provider is asked for complete at once
// unless a test holds them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>

#include "KelvoCore/ConnectionDiagnostics.h"
#include "KelvoMac/connection/MacSystemExtension.h"
#include "KelvoMac/connection/TunnelClient.h"
#include "Platform/app/TunnelServiceConnection.h"
#include "Platform/app/VirtualSleepScheduler.h"
#include "Platform/core/Errors.h"
#include "tests/KelvoMac/api/ApiTestSupport.h"
#include "tests/KelvoMac/connection/InProcessTunnelService.h"
#include "tests/Platform/app/AppTestSupport.h"

namespace kelvo::connectiontest {

using apitest::Watched;

// The model's tunnel clients on the test's scheduler, over the fixture's service connection,
// extension check and diagnostics as they stand when each client is made.
inline std::function<std::shared_ptr<TunnelClient>(bool preview)> tunnelClients(
    SleepScheduler* scheduler, const std::shared_ptr<TunnelServiceConnection>& connection,
    const std::unique_ptr<MacSystemExtension>& extension, const std::unique_ptr<ConnectionDiagnostics>& diagnostics) {
    return [scheduler, &connection, &extension, &diagnostics](bool preview) {
        TunnelClient::Environment e;
        e.scheduler = scheduler;
        e.connection = connection;
        e.systemExtension = extension.get();
        e.diagnostics = diagnostics.get();
        return std::make_shared<TunnelClient>(preview, e);
    };
}

class TunnelDriver {
public:
    TunnelDriver(VirtualSleepScheduler& scheduler, InProcessTunnelService& service,
                 std::shared_ptr<TunnelServiceConnection> connection)
        : scheduler_(scheduler), service_(service), connection_(std::move(connection)) {}

    bool holdStops = false;
    // A further condition for letting virtual time move (e.g. no backend request in flight).
    std::function<bool()> mayAdvance = [] { return true; };

    // Spins until done() holds; false after ten seconds of real time.
    bool drive(const std::function<bool()>& done, double seconds = 10) {
        int quiet = 0;
        return test::spinUntil(
            [&] {
                if (done()) return true;
                if (!holdStops && service_.stopPending()) service_.finishStop();
                // Let a few loop turns pass with nothing in flight before time moves, so that
                // pushed events on their way arrive first.
                if (connection_->isIdle() && mayAdvance()) {
                    if (++quiet > 3) {
                        quiet = 0;
                        scheduler_.advanceToNextTimer();
                    }
                } else {
                    quiet = 0;
                }
                return done();
            },
            seconds);
    }
    template <typename T>
    T run(QCoro::Task<T>&& task) {
        Watched<T> watched(std::move(task));
        if (!drive([&] { return watched.finished(); })) throw std::runtime_error("The task did not finish.");
        return watched.get();
    }
    // The KelvoError message a task failed with; "<cancelled>", "<no error>" or the other error.
    template <typename T>
    std::string failure(QCoro::Task<T>&& task) {
        try {
            run(std::move(task));
        } catch (const KelvoError& e) {
            return e.message();
        } catch (const CancellationError&) {
            return "<cancelled>";
        } catch (const std::exception& e) {
            return std::string("<other: ") + e.what() + ">";
        }
        return "<no error>";
    }

private:
    VirtualSleepScheduler& scheduler_;
    InProcessTunnelService& service_;
    std::shared_ptr<TunnelServiceConnection> connection_;
};

}  // namespace kelvo::connectiontest
