// Whether the display the application's windows would go to can be reached, found out before the
// launch makes anything: Qt's platform plugins end the process (abort) when they cannot connect,
// so a launch that went on would leave what it had made behind. The platforms are tried as Qt
// tries them (its default, WAYLAND_DISPLAY or a Wayland session, QT_QPA_PLATFORM, -platform); an
// X display is opened with xcb (-display or DISPLAY) and closed again, a Wayland display's socket
// is connected to. Other platforms (offscreen, minimal, eglfs, ...) pass: they need neither.
#pragma once

#include <string>

namespace kelvo {

class DisplayReachability {
public:
    // Empty when a display can be reached (or the platform needs none); otherwise what was tried
    // and failed, in one line, e.g. `the X display ":1" given in DISPLAY cannot be reached`.
    // Reads the launch arguments as given to main, before the application object takes them.
    static std::string problem(int argc, char** argv);
};

}  // namespace kelvo
