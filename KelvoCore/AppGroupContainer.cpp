/*
 * Finds the directory shared through the bundle's application group and the per-user data
 * directory, both from environment variables with fixed fallbacks.
 */
#include "KelvoCore/AppGroupContainer.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Platform/core/Bundle.h"

namespace kelvo {
namespace {

// An empty variable counts as unset.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// Tries HOME, then the password entry of the real user, and finally "/".
std::filesystem::path homeDirectory() {
    if (auto home = environment("HOME")) return *home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

}  // namespace

std::optional<std::filesystem::path> appGroupContainer(const Bundle& bundle) {
    const auto group = bundle.string("KelvoAppGroup");
    // An empty group name counts as no group.
    if (!group || group->empty()) return std::nullopt;
    std::filesystem::path container =
        environment("KELVO_APP_GROUP_CONTAINER")
            .value_or(bundle.string("KelvoAppGroupContainer").value_or("/var/lib/brindlevpn/group"));
    struct stat info {};
    // stat follows links, so a link to a directory is accepted.
    if (::stat(container.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    // access checks against the real user, not the effective one.
    if (::access(container.c_str(), W_OK | X_OK) != 0) return std::nullopt;
    return container;
}

std::filesystem::path applicationSupportDirectory() {
    std::filesystem::path base;
    // A relative XDG_DATA_HOME is ignored; environment has already ruled out an empty value.
    if (auto data = environment("XDG_DATA_HOME"); data && data->front() == '/')
        base = *data;
    else
        base = homeDirectory() / ".local" / "share";
    return base / "BrindleVPN";
}

}  // namespace kelvo
