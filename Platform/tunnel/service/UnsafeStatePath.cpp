#include "Platform/tunnel/service/UnsafeStatePath.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace kelvo::tunnel {

namespace {

std::optional<std::string> problemOf(const struct stat& info) {
    if (info.st_uid != 0) return "is owned by uid " + std::to_string(info.st_uid) + ", not by root";
    if (info.st_mode & S_IWGRP) return std::string("is writable by its group");
    if (info.st_mode & S_IWOTH) return std::string("is writable by others");
    return std::nullopt;
}

}  // namespace

std::optional<UnsafeStatePath> findUnsafeStatePath(const std::filesystem::path& directory,
                                                   const std::vector<std::filesystem::path>& files) {
    struct stat info {};
    // The directory may be a link root made (to another disk, say): what counts is where it leads.
    if (::stat(directory.c_str(), &info) != 0)
        return UnsafeStatePath{directory, std::string("cannot be examined: ") + std::strerror(errno)};
    if (!S_ISDIR(info.st_mode)) return UnsafeStatePath{directory, "is not a directory"};
    if (auto problem = problemOf(info)) return UnsafeStatePath{directory, *problem};
    for (const auto& file : files) {
        if (::lstat(file.c_str(), &info) != 0) {
            if (errno == ENOENT) continue;
            return UnsafeStatePath{file, std::string("cannot be examined: ") + std::strerror(errno)};
        }
        if (!S_ISREG(info.st_mode)) return UnsafeStatePath{file, "is not a regular file"};
        if (auto problem = problemOf(info)) return UnsafeStatePath{file, *problem};
    }
    return std::nullopt;
}

}  // namespace kelvo::tunnel
