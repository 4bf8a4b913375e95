// Whether the service may trust its state directory: it reads the journal of changes to undo as
// root and the stored configurations from there, so the directory, the files in it, every folder
// on the way to it and the folder of every link on the way must be root's alone. Checked at start,
// as the directory is reached and opened, before anything in it is read.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/tunnel/service/StateDirectory.h"

namespace kelvo::tunnel {

struct UnsafeStatePath {
    std::filesystem::path path;
    std::string problem;  // "is writable by group 1001 (brindlevpn)", ...
};

// Reaches the directory at the absolute `path` as TrustedPathWalk does, making what is missing
// (0755), and opens it: the directory itself must be no link. The first part that is not safe,
// else the open directory with its real path.
std::variant<std::shared_ptr<const StateDirectory>, UnsafeStatePath> openStateDirectory(
    const std::filesystem::path& path);

// The first of the directory's files (those that exist, by name) that is not safe; none when all
// are. The files must be regular files owned by root and not writable by group or others; a
// missing file is safe: the service makes it itself.
std::optional<UnsafeStatePath> findUnsafeStatePath(const StateDirectory& directory,
                                                   const std::vector<std::string>& files);

}  // namespace kelvo::tunnel
