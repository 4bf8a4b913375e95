#include "Platform/tunnel/service/StateDirectory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kelvo::tunnel {

StateDirectory::StateDirectory(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path_.string());
}

StateDirectory::~StateDirectory() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelvo::tunnel
