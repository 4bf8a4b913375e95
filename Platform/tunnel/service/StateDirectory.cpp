/*
 * Holds an open descriptor of the state directory and its real path, and closes the descriptor on
 * destruction unless it is negative.
 */
#include "Platform/tunnel/service/StateDirectory.h"

#include <unistd.h>

namespace kelvo::tunnel {

StateDirectory::StateDirectory(int descriptor, std::filesystem::path path) : path_(std::move(path)), fd_(descriptor) {}

StateDirectory::~StateDirectory() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelvo::tunnel
