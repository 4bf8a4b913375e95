#include "Platform/tunnel/service/TrustedPathWalk.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <utility>
#include <vector>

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

std::deque<std::string> namesOf(const std::filesystem::path& path) {
    std::deque<std::string> names;
    for (const auto& part : path.relative_path()) {
        if (!part.empty() && part != ".") names.push_back(part.string());
    }
    return names;
}

}  // namespace

// A folder reached on the way: open, examined, and the real path it has.
struct TrustedPathWalk::Folder {
    Folder(int descriptor, std::filesystem::path real) : fd(descriptor), path(std::move(real)) {}
    Folder(Folder&& other) noexcept : fd(std::exchange(other.fd, -1)), path(std::move(other.path)), info(other.info) {}
    Folder& operator=(Folder&& other) noexcept {
        if (this != &other) {
            if (fd >= 0) ::close(fd);
            fd = std::exchange(other.fd, -1);
            path = std::move(other.path);
            info = other.info;
        }
        return *this;
    }
    ~Folder() {
        if (fd >= 0) ::close(fd);
    }

    int fd;
    std::filesystem::path path;
    struct stat info {};
};

std::optional<std::string> TrustedPathWalk::othersMayChange(const struct stat& info, bool stickyWillDo) {
    if (info.st_uid != 0) return "is owned by " + userShown(info.st_uid) + ", not by root";
    if (stickyWillDo && sticky(info)) return std::nullopt;
    // Anybody is the wider of the two where both may write.
    if (info.st_mode & S_IWOTH) return std::string("is writable by others");
    if (info.st_mode & S_IWGRP) return "is writable by " + groupShown(info.st_gid);
    return std::nullopt;
}

TrustedPathWalk::TrustedPathWalk(const std::filesystem::path& path, Options options) : options_(options) {
    reached_ = path;
    walk(path);
}

TrustedPathWalk::~TrustedPathWalk() {
    if (fd_ >= 0) ::close(fd_);
}

int TrustedPathWalk::release() {
    return std::exchange(fd_, -1);
}

bool TrustedPathWalk::untrusted(const std::filesystem::path& part, std::string what) {
    if (!untrusted_) untrusted_ = PathProblem{part, std::move(what)};
    return !options_.goOnWhenUntrusted;
}

bool TrustedPathWalk::fail(const std::filesystem::path& part, std::string what, int error) {
    failure_ = PathProblem{part, std::move(what), error};
    return false;
}

bool TrustedPathWalk::walk(const std::filesystem::path& path) {
    if (!path.is_absolute()) return fail(path, "is no absolute path");
    // The folders from "/" to where the walk stands, each in the one before: ".." goes back to the
    // folder already checked instead of looking it up again.
    std::vector<Folder> way;
    way.emplace_back(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), "/");
    if (way.back().fd < 0 || ::fstat(way.back().fd, &way.back().info) != 0)
        return fail("/", "cannot be examined", errno);
    if (auto problem = othersMayChange(way.back().info, true); problem && untrusted("/", *problem)) return false;

    auto names = namesOf(path);
    int links = 0;
    while (!names.empty()) {
        const auto name = names.front();
        names.pop_front();
        if (name == "..") {
            if (way.size() > 1) way.pop_back();
            continue;
        }
        const Folder& here = way.back();
        const auto shown = here.path / name;
        // O_NOFOLLOW: a link in the folder's place is not followed by the kernel but read below.
        const auto openEntry = [&] {
            return ::openat(here.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        };
        int fd = openEntry();
        if (fd < 0 && errno == ENOENT) {
            if (!options_.makeMissing || untrusted_) {
                missing_ = true;
                reached_ = here.path;
                return false;
            }
            // Made by root in a folder only root may change (or a sticky one, where the new folder
            // is root's).
            if (::mkdirat(here.fd, name.c_str(), 0755) != 0 && errno != EEXIST)
                return fail(shown, "cannot be made", errno);
            fd = openEntry();
        }
        if (fd < 0) {
            const int saved = errno;
            struct stat entry {};
            if (::fstatat(here.fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
                return fail(shown, "cannot be opened", saved);
            if (!S_ISLNK(entry.st_mode)) {
                if (!S_ISDIR(entry.st_mode)) return fail(shown, "is not a folder");
                return fail(shown, "cannot be opened", saved);
            }
            if (names.empty() && !options_.lastMayBeLink) return fail(shown, "is a symbolic link");
            // In a sticky folder others may write, a link of somebody else's may be replaced by
            // its owner at any time.
            if (sticky(here.info) && (here.info.st_mode & (S_IWGRP | S_IWOTH)) && entry.st_uid != 0 &&
                untrusted(shown, "is a link owned by " + userShown(entry.st_uid) + " in " + here.path.string() +
                                     ", which others may write"))
                return false;
            if (++links > maxLinks)
                return fail(shown, "leads through more than " + std::to_string(maxLinks) + " links");
            char target[PATH_MAX];
            const auto length = ::readlinkat(here.fd, name.c_str(), target, sizeof target);
            if (length < 0) return fail(shown, "cannot be read", errno);
            if (length == 0 || static_cast<std::size_t>(length) == sizeof target)
                return fail(shown, "is a link to no usable path");
            // A relative text goes on from the link's folder, an absolute one from "/".
            const std::filesystem::path to(std::string(target, static_cast<std::size_t>(length)));
            auto further = namesOf(to);
            names.insert(names.begin(), further.begin(), further.end());
            if (to.is_absolute()) way.erase(way.begin() + 1, way.end());
            continue;
        }
        Folder next(fd, shown);
        if (::fstat(fd, &next.info) != 0) return fail(shown, "cannot be examined", errno);
        if (auto problem = othersMayChange(next.info, true); problem && untrusted(shown, *problem)) return false;
        way.push_back(std::move(next));
    }
    // The last folder, wherever the way ended, is root's alone, sticky or not.
    auto& last = way.back();
    if (auto problem = othersMayChange(last.info); problem && untrusted(last.path, *problem)) return false;
    reached_ = last.path;
    fd_ = std::exchange(last.fd, -1);
    return true;
}

}  // namespace kelvo::tunnel
