#include "Platform/tunnel/service/UnsafeStatePath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvo::tunnel {

namespace {

std::optional<std::string> problemOf(const struct stat& info, bool stickyWillDo = false) {
    if (info.st_uid != 0) return "is owned by uid " + std::to_string(info.st_uid) + ", not by root";
    if (stickyWillDo && (info.st_mode & S_ISVTX)) return std::nullopt;
    if (info.st_mode & S_IWGRP) return std::string("is writable by its group");
    if (info.st_mode & S_IWOTH) return std::string("is writable by others");
    return std::nullopt;
}

std::string failure(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::optional<UnsafeStatePath> findUnsafeStatePath(const StateDirectory& directory,
                                                   const std::vector<std::string>& files) {
    const int fd = directory.descriptor();
    struct stat info {};
    if (::fstat(fd, &info) != 0) return UnsafeStatePath{directory.path(), failure("cannot be examined")};
    if (!S_ISDIR(info.st_mode)) return UnsafeStatePath{directory.path(), "is not a directory"};
    if (auto problem = problemOf(info)) return UnsafeStatePath{directory.path(), *problem};

    // Up through "..", from the directory itself: the path may lead elsewhere by now.
    std::error_code ignored;
    auto shown = std::filesystem::absolute(directory.path(), ignored).lexically_normal();
    if (!shown.has_filename()) shown = shown.parent_path();
    int current = ::dup(fd);
    struct stat below = info;
    for (;;) {
        const int parent = ::openat(current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(current);
        shown = shown.parent_path();
        if (parent < 0) return UnsafeStatePath{shown, failure("cannot be examined")};
        struct stat above {};
        if (::fstat(parent, &above) != 0) {
            ::close(parent);
            return UnsafeStatePath{shown, failure("cannot be examined")};
        }
        // The root's ".." is itself.
        if (above.st_dev == below.st_dev && above.st_ino == below.st_ino) {
            ::close(parent);
            break;
        }
        if (auto problem = problemOf(above, true)) {
            ::close(parent);
            return UnsafeStatePath{shown, *problem};
        }
        below = above;
        current = parent;
    }

    for (const auto& name : files) {
        const auto path = directory.path() / name;
        if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return UnsafeStatePath{path, failure("cannot be examined")};
        }
        if (!S_ISREG(info.st_mode)) return UnsafeStatePath{path, "is not a regular file"};
        if (auto problem = problemOf(info)) return UnsafeStatePath{path, *problem};
    }
    return std::nullopt;
}

}  // namespace kelvo::tunnel
