// Whether the service may trust its state directory: it reads the journal of changes to undo as
// root and the stored configurations from there, so both, and the directory holding them, must be
// root's alone. Checked at start, before anything in them is read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::tunnel {

struct UnsafeStatePath {
    std::filesystem::path path;
    std::string problem;  // "is writable by its group", ...
};

// The first of the directory and its files (those that exist) that is not owned by root, is
// writable by group or others, or (a file) is not a regular file; none when all are safe. A
// missing file is safe: the service makes it itself.
std::optional<UnsafeStatePath> findUnsafeStatePath(const std::filesystem::path& directory,
                                                   const std::vector<std::filesystem::path>& files);

}  // namespace kelvo::tunnel
