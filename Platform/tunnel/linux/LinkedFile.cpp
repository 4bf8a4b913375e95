#include "Platform/tunnel/linux/LinkedFile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <system_error>
#include <utility>

#include "Platform/tunnel/linux/UntrustedFile.h"

namespace kelvo::tunnel::linuxnet {

namespace {

// As many links as the kernel follows on one path.
constexpr int linksFollowed = 40;

[[noreturn]] void failOnTheWay(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A link's text; none when the entry is no link (or is gone).
std::optional<std::string> linkText(int folder, const char* name) {
    char buffer[PATH_MAX];
    const auto n = ::readlinkat(folder, name, buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) >= sizeof buffer) throw UntrustedFileRefused(std::string(name) + ": link too long");
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::deque<std::string> partsOf(const std::filesystem::path& path) {
    std::deque<std::string> parts;
    for (const auto& part : path.relative_path()) parts.push_back(part.string());
    return parts;
}

// The walk from the root to the file's folder: the folder it stands in, and the first reason
// found why somebody other than root could change what is looked up.
class Walk {
public:
    Walk() { restart(); }
    ~Walk() { closeFolder(); }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    // Back at the root (an absolute link's text starts there).
    void restart() {
        enter(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), "/");
        if (fd_ < 0) failOnTheWay("cannot open /");
    }

    int folder() const { return fd_; }
    const std::filesystem::path& shown() const { return shown_; }
    int release() { return std::exchange(fd_, -1); }
    std::optional<std::string>& problem() { return problem_; }

    // The entry `owner` is looked up in the folder: only root may be able to change it there.
    void lookUp(uid_t owner, bool fileFolder) {
        if (problem_) return;
        if (info_.st_uid != 0) {
            problem_ = shown_.string() + " is owned by uid " + std::to_string(info_.st_uid);
            return;
        }
        if (!(info_.st_mode & (S_IWGRP | S_IWOTH))) return;
        // In a sticky folder nobody but the owner renames or removes an entry.
        if (!fileFolder && (info_.st_mode & S_ISVTX) && owner == 0) return;
        problem_ =
            shown_.string() + ((info_.st_mode & S_IWOTH) ? " is writable by others" : " is writable by its group");
    }

    // Into the next folder: -1 when there is none of that name, else false when the name is no
    // folder (a link, say).
    std::optional<bool> into(const std::string& name) {
        if (name == "..") {
            const int parent = ::openat(fd_, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (parent < 0) failOnTheWay("cannot open " + shown_.string() + "/..");
            enter(parent, shown_.has_relative_path() ? shown_.parent_path() : shown_);
            return true;
        }
        // O_NOFOLLOW: a link in the folder's place is not followed by the kernel but read here.
        const int next = ::openat(fd_, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            if (errno == ENOENT) return std::nullopt;
            if (errno == ENOTDIR || errno == ELOOP) return false;
            failOnTheWay("cannot open " + (shown_ / name).string());
        }
        struct stat info {};
        if (::fstat(next, &info) != 0) {
            ::close(next);
            failOnTheWay("cannot open " + (shown_ / name).string());
        }
        lookUp(info.st_uid, false);
        enter(next, shown_ / name);
        return true;
    }

private:
    void enter(int fd, std::filesystem::path shown) {
        closeFolder();
        fd_ = fd;
        shown_ = std::move(shown);
        if (fd_ >= 0 && ::fstat(fd_, &info_) != 0) failOnTheWay("cannot open " + shown_.string());
    }
    void closeFolder() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    std::filesystem::path shown_;
    struct stat info_ {};
    std::optional<std::string> problem_;
};

}  // namespace

std::optional<LinkedFile> LinkedFile::open(const std::filesystem::path& link) {
    auto text = linkText(AT_FDCWD, link.c_str());
    if (!text) return std::nullopt;
    LinkedFile linked;
    linked.target_ = *text;
    // The link's own folder is the configured place's, named by its path.
    const std::filesystem::path leadsTo(*text);
    auto way = partsOf(leadsTo.is_absolute() ? leadsTo : std::filesystem::absolute(link).parent_path() / leadsTo);
    if (way.empty() || way.back() == "." || way.back() == "..")
        throw UntrustedFileRefused(link.string() + " does not lead to a file");
    linked.name_ = way.back();
    way.pop_back();

    Walk walk;
    int links = 0;
    bool missing = false;
    while (!way.empty()) {
        const auto part = std::move(way.front());
        way.pop_front();
        if (part.empty() || part == ".") continue;
        const auto entered = walk.into(part);
        if (!entered) {
            missing = true;
            break;
        }
        if (*entered) continue;
        // A link on the way: whose it is, then its text, read once and followed here.
        struct stat info {};
        if (::fstatat(walk.folder(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            failOnTheWay("cannot open " + (walk.shown() / part).string());
        const auto shown = walk.shown() / part;
        if (!S_ISLNK(info.st_mode)) throw UntrustedFileRefused(shown.string() + " is not a folder");
        if (++links > linksFollowed) throw UntrustedFileRefused(link.string() + " leads through too many links");
        walk.lookUp(info.st_uid, false);
        const auto next = linkText(walk.folder(), part.c_str());
        if (!next) failOnTheWay("cannot read the link " + shown.string());
        const std::filesystem::path nextPath(*next);
        if (nextPath.is_absolute()) walk.restart();
        const auto parts = partsOf(nextPath);
        way.insert(way.begin(), parts.begin(), parts.end());
    }
    if (missing) {
        linked.path_ = walk.shown() / linked.name_;
        return linked;
    }
    walk.lookUp(0, true);
    linked.path_ = walk.shown() / linked.name_;
    linked.othersMayChange_ = std::move(walk.problem());
    linked.folder_ = walk.release();
    return linked;
}

LinkedFile::LinkedFile(LinkedFile&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)),
      name_(std::move(other.name_)),
      target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      othersMayChange_(std::move(other.othersMayChange_)) {}

LinkedFile& LinkedFile::operator=(LinkedFile&& other) noexcept {
    if (this != &other) {
        if (folder_ >= 0) ::close(folder_);
        folder_ = std::exchange(other.folder_, -1);
        name_ = std::move(other.name_);
        target_ = std::move(other.target_);
        path_ = std::move(other.path_);
        othersMayChange_ = std::move(other.othersMayChange_);
    }
    return *this;
}

LinkedFile::~LinkedFile() {
    if (folder_ >= 0) ::close(folder_);
}

std::optional<std::string> LinkedFile::read() const {
    if (folder_ < 0) return std::nullopt;
    return readUntrustedFile(folder_, name_, path_);
}

void LinkedFile::write(const std::string& content) const {
    if (othersMayChange_)
        throw UntrustedFileRefused(path_.string() + " is not written through a link: " + *othersMayChange_);
    if (folder_ < 0) {
        errno = ENOENT;
        failOnTheWay("cannot write " + path_.string());
    }
    writeUntrustedFile(folder_, name_, path_, content);
}

}  // namespace kelvo::tunnel::linuxnet
