// The service's state directory, opened once at start: the journal and the store are then read and
// written relative to this descriptor, so whatever happens to the path afterwards (a folder renamed
// or swapped in by somebody who can write a parent) cannot redirect them, and the checks of
// UnsafeStatePath look at the very directory the files live in.
#pragma once

#include <filesystem>

namespace kelvo::tunnel {

class StateDirectory {
public:
    // Takes over an open descriptor of the directory; `path` is the real path it was reached by
    // (no links left), for messages and for what is still found by path.
    StateDirectory(int descriptor, std::filesystem::path path);
    ~StateDirectory();

    StateDirectory(const StateDirectory&) = delete;
    StateDirectory& operator=(const StateDirectory&) = delete;

    int descriptor() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace kelvo::tunnel
