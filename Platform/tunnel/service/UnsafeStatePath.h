// Whether the service may trust its state directory: it reads the journal of changes to undo as
// root and the stored configurations from there, so both, the directory holding them and every
// folder above it must be root's alone. Checked at start, on the directory the service opened and
// keeps open, before anything in it is read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/tunnel/service/StateDirectory.h"

namespace kelvo::tunnel {

struct UnsafeStatePath {
    std::filesystem::path path;
    std::string problem;  // "is writable by its group", ...
};

// The first of the directory, the folders above it, and its files (those that exist, by name) that
// is not safe; none when all are. The directory and its files must be owned by root and not
// writable by group or others, and the files regular files. A folder above must be owned by root
// and writable by root alone, unless it is sticky (as /tmp is): there nobody else may rename or
// remove root's entries. The folders above are those of the open directory, reached through
// "..", whatever path named it. A missing file is safe: the service makes it itself.
std::optional<UnsafeStatePath> findUnsafeStatePath(const StateDirectory& directory,
                                                   const std::vector<std::string>& files);

}  // namespace kelvo::tunnel
