// What the dashboard shows, decided from the application model: the orb's state, the sidebar's
// rows and the detail column's texts, controls and values. The model's own texts are shown as
// they are; these functions only choose.
#pragma once

#include <QString>
#include <optional>
#include <string>

#include "KelvoMac/shell/MacDashboardDetail.h"
#include "KelvoMac/shell/MacLocationSidebar.h"

namespace kelvo {

class AppModel;
struct VPNLocation;

class MacDashboardState {
public:
    static ConnectionOrbState orbState(const AppModel& model);
    // The region of the connected row: the switch's while one runs, else the session's; none
    // while the tunnel is not connected.
    static std::optional<std::string> connectedRegion(const AppModel& model);
    // The name of the selected location, or its region code when the list does not hold it.
    static QString selectedLocationName(const AppModel& model);
    // The location a "Switch to" press presents: the selected one, or a stand-in for its region.
    static VPNLocation switchDestination(const AppModel& model);
    // "Until 9:41 PM" in the user's locale, "Server stays on", or none.
    static std::optional<QString> schedule(const AppModel& model);

    static MacLocationSidebar::State sidebar(const AppModel& model);
    static MacDashboardDetail::State detail(const AppModel& model);
};

}  // namespace kelvo
