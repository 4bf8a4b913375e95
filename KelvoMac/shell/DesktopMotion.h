// The desktop's reduce-motion setting: on GNOME-based desktops, animations turned off in the
// interface settings ("enable-animations"). False where the desktop has no such setting.
#pragma once

namespace kelvo {

bool desktopReducesMotion();

}  // namespace kelvo
