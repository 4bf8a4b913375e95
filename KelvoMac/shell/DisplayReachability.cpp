#include "KelvoMac/shell/DisplayReachability.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace kelvo {

namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// The last value of a launch option ("-platform" or its "--" form) as Qt reads it.
std::optional<std::string> option(int argc, char** argv, std::string_view name) {
    std::optional<std::string> value;
    for (int i = 1; i < argc; ++i) {
        if (!argv[i]) continue;
        std::string_view argument = argv[i];
        if (argument.starts_with("--")) argument.remove_prefix(1);
        if (argument != name) continue;
        if (++i < argc && argv[i]) value = std::string(argv[i]);
    }
    return value;
}

// The platform plugins Qt tries, in its order: the first that starts is used.
std::vector<std::string> platforms(int argc, char** argv) {
    // Qt's default on this system, with Wayland first where a Wayland session is announced.
    std::string names = "xcb";
    if (std::getenv("WAYLAND_DISPLAY") || variable("XDG_SESSION_TYPE") == "wayland") names = "wayland;xcb";
    if (const auto chosen = variable("QT_QPA_PLATFORM"); chosen && !chosen->empty()) names = *chosen;
    if (const auto chosen = option(argc, argv, "-platform")) names = *chosen;

    std::vector<std::string> found;
    std::size_t start = 0;
    while (start <= names.size()) {
        const std::size_t end = std::min(names.find(';', start), names.size());
        // A plugin's own arguments follow its name after a colon.
        std::string name = names.substr(start, std::min(names.find(':', start), end) - start);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!name.empty()) found.push_back(std::move(name));
        start = end + 1;
    }
    return found;
}

// Empty when the X display can be opened, else why not.
std::string xProblem(int argc, char** argv) {
    std::string name;
    std::string source;
    if (const auto given = option(argc, argv, "-display")) {
        name = *given;
        source = "given by -display";
    } else {
        name = variable("DISPLAY").value_or("");
        source = "given in DISPLAY";
    }
    if (name.empty()) return "no X display is " + source;
    xcb_connection_t* connection = xcb_connect(name.c_str(), nullptr);
    const bool reached = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    if (reached) return {};
    return "the X display \"" + name + "\" " + source + " cannot be reached";
}

// Empty when the Wayland display's socket takes a connection, else why not. Found as the Wayland
// client library finds it: WAYLAND_DISPLAY (default "wayland-0"), in XDG_RUNTIME_DIR unless a path.
std::string waylandProblem() {
    // A connection handed over by the compositor: it is there.
    if (std::getenv("WAYLAND_SOCKET")) return {};
    const auto given = variable("WAYLAND_DISPLAY");
    const std::string name = given.value_or("wayland-0");
    const std::string described =
        "the Wayland display \"" + name + "\"" + (given ? " given in WAYLAND_DISPLAY" : "") + " cannot be reached";
    std::string path = name;
    if (!name.starts_with('/')) {
        const auto runtime = variable("XDG_RUNTIME_DIR");
        if (!runtime || runtime->empty()) return described + " (XDG_RUNTIME_DIR is not set)";
        path = *runtime + "/" + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return described;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return described;
    const bool reached = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return reached ? std::string() : described;
}

}  // namespace

std::string DisplayReachability::problem(int argc, char** argv) {
    std::string problems;
    for (const std::string& platform : platforms(argc, argv)) {
        std::string problem;
        if (platform == "xcb") {
            problem = xProblem(argc, argv);
        } else if (platform.starts_with("wayland")) {
            problem = waylandProblem();
        }
        // Any other platform needs no display of these, or fails in its own way.
        if (problem.empty()) return {};
        if (!problems.empty()) problems += "; ";
        problems += problem;
    }
    return problems;
}

}  // namespace kelvo
