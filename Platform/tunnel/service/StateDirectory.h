// The service's state directory, opened once at start: the journal and the store are then read and
// written relative to this descriptor, so whatever happens to the path afterwards (a folder renamed
// or swapped in by somebody who can write a parent) cannot redirect them, and the checks of
// UnsafeStatePath look at the very directory the files live in.
#pragma once

#include <filesystem>

namespace kelvo::tunnel {

class StateDirectory {
public:
    // Opens the directory; a link at its last level is refused (ELOOP), links above it are
    // followed. Throws std::system_error.
    explicit StateDirectory(std::filesystem::path path);
    ~StateDirectory();

    StateDirectory(const StateDirectory&) = delete;
    StateDirectory& operator=(const StateDirectory&) = delete;

    int descriptor() const { return fd_; }
    // The path it was opened by, for messages.
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace kelvo::tunnel
