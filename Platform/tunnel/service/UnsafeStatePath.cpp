#include "Platform/tunnel/service/UnsafeStatePath.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

namespace kelvo::tunnel {

namespace {

// As many links as the kernel follows in one path.
constexpr int maxLinks = 40;

std::string userShown(uid_t uid) {
    std::string shown = "uid " + std::to_string(uid);
    struct passwd entry {
    }, *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        shown += " (" + std::string(found->pw_name) + ")";
    return shown;
}

std::string groupShown(gid_t gid) {
    std::string shown = "group " + std::to_string(gid);
    struct group entry {
    }, *found = nullptr;
    char buffer[4096];
    if (::getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        shown += " (" + std::string(found->gr_name) + ")";
    return shown;
}

bool sticky(const struct stat& info) {
    return info.st_mode & S_ISVTX;
}

std::optional<std::string> problemOf(const struct stat& info, bool stickyWillDo = false) {
    if (info.st_uid != 0) return "is owned by " + userShown(info.st_uid) + ", not by root";
    if (stickyWillDo && sticky(info)) return std::nullopt;
    if (info.st_mode & S_IWGRP) return "is writable by " + groupShown(info.st_gid);
    if (info.st_mode & S_IWOTH) return std::string("is writable by others");
    return std::nullopt;
}

std::string failure(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

class OpenFolder {
public:
    explicit OpenFolder(int fd) : fd_(fd) {}
    OpenFolder(OpenFolder&& other) noexcept : fd_(other.release()) {}
    OpenFolder& operator=(OpenFolder&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    ~OpenFolder() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// A folder reached on the way: open, examined, and the real path it has.
struct Reached {
    OpenFolder fd;
    std::filesystem::path path;
    struct stat info {};
};

std::deque<std::string> namesOf(const std::filesystem::path& path) {
    std::deque<std::string> names;
    for (const auto& part : path.relative_path()) {
        if (!part.empty() && part != ".") names.push_back(part.string());
    }
    return names;
}

}  // namespace

std::variant<std::shared_ptr<const StateDirectory>, UnsafeStatePath> openStateDirectory(
    const std::filesystem::path& path) {
    if (!path.is_absolute()) return UnsafeStatePath{path, "is no absolute path"};
    std::vector<Reached> way;
    way.push_back({OpenFolder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), "/", {}});
    if (way.back().fd.get() < 0 || ::fstat(way.back().fd.get(), &way.back().info) != 0)
        return UnsafeStatePath{"/", failure("cannot be examined")};
    if (auto problem = problemOf(way.back().info, true)) return UnsafeStatePath{"/", *problem};

    auto names = namesOf(path);
    int links = 0;
    while (!names.empty()) {
        const auto name = names.front();
        names.pop_front();
        if (name == "..") {
            if (way.size() > 1) way.pop_back();
            continue;
        }
        const Reached& here = way.back();
        const auto shown = here.path / name;
        const auto openEntry = [&] {
            return ::openat(here.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        };
        int fd = openEntry();
        if (fd < 0 && errno == ENOENT) {
            // Made by root in a folder only root may change (or a sticky one, where the new
            // folder is root's).
            if (::mkdirat(here.fd.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
                return UnsafeStatePath{shown, failure("cannot be made")};
            fd = openEntry();
        }
        if (fd < 0) {
            const int saved = errno;
            struct stat entry {};
            if (::fstatat(here.fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
                errno = saved;
                return UnsafeStatePath{shown, failure("cannot be opened")};
            }
            if (!S_ISLNK(entry.st_mode)) {
                if (!S_ISDIR(entry.st_mode)) return UnsafeStatePath{shown, "is not a directory"};
                errno = saved;
                return UnsafeStatePath{shown, failure("cannot be opened")};
            }
            if (names.empty()) return UnsafeStatePath{shown, "is a symbolic link"};
            // In a sticky folder others may write, a link of somebody else's may be replaced by
            // its owner at any time.
            if (sticky(here.info) && (here.info.st_mode & (S_IWGRP | S_IWOTH)) && entry.st_uid != 0)
                return UnsafeStatePath{shown, "is a link owned by " + userShown(entry.st_uid) + " in " +
                                                  here.path.string() + ", which others may write"};
            if (++links > maxLinks)
                return UnsafeStatePath{shown, "leads through more than " + std::to_string(maxLinks) + " links"};
            char target[PATH_MAX];
            const auto length = ::readlinkat(here.fd.get(), name.c_str(), target, sizeof target);
            if (length < 0) return UnsafeStatePath{shown, failure("cannot be read")};
            if (length == 0 || static_cast<std::size_t>(length) == sizeof target)
                return UnsafeStatePath{shown, "is a link to no usable path"};
            const std::filesystem::path to(std::string(target, static_cast<std::size_t>(length)));
            auto further = namesOf(to);
            names.insert(names.begin(), further.begin(), further.end());
            if (to.is_absolute()) way.erase(way.begin() + 1, way.end());
            continue;
        }
        Reached next{OpenFolder(fd), shown, {}};
        if (::fstat(fd, &next.info) != 0) return UnsafeStatePath{shown, failure("cannot be examined")};
        if (auto problem = problemOf(next.info, true)) return UnsafeStatePath{shown, *problem};
        way.push_back(std::move(next));
    }
    // The directory itself, wherever the way ended, is root's alone, sticky or not.
    auto& directory = way.back();
    if (auto problem = problemOf(directory.info)) return UnsafeStatePath{directory.path, *problem};
    return std::make_shared<const StateDirectory>(directory.fd.release(), directory.path);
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
        if (auto problem = problemOf(info)) return UnsafeStatePath{path, *problem};
    }
    return std::nullopt;
}

}  // namespace kelvo::tunnel
