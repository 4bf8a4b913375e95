#include "Platform/tunnel/service/UnsafeStatePath.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "Platform/tunnel/service/TrustedPathWalk.h"

namespace kelvo::tunnel {

namespace {

std::string failure(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

UnsafeStatePath unsafe(const PathProblem& problem) {
    if (!problem.error) return {problem.path, problem.what};
    return {problem.path, problem.what + ": " + std::strerror(problem.error)};
}

}  // namespace

std::variant<std::shared_ptr<const StateDirectory>, UnsafeStatePath> openStateDirectory(
    const std::filesystem::path& path) {
    TrustedPathWalk walk(path, {.makeMissing = true});
    if (walk.failure()) return unsafe(*walk.failure());
    if (walk.untrusted()) return unsafe(*walk.untrusted());
    // Opened again for reading through the checked folder itself: "." is no link.
    const int fd = ::openat(walk.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return UnsafeStatePath{walk.reached(), failure("cannot be opened")};
    return std::make_shared<const StateDirectory>(fd, walk.reached());
}

std::optional<UnsafeStatePath> findUnsafeStatePath(const StateDirectory& directory,
                                                   const std::vector<std::string>& files) {
    const int fd = directory.descriptor();
    struct stat info {};
    for (const auto& name : files) {
        const auto path = directory.path() / name;
        if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return UnsafeStatePath{path, failure("cannot be examined")};
        }
        if (!S_ISREG(info.st_mode)) return UnsafeStatePath{path, "is not a regular file"};
        if (auto problem = TrustedPathWalk::othersMayChange(info)) return UnsafeStatePath{path, *problem};
    }
    return std::nullopt;
}

}  // namespace kelvo::tunnel
