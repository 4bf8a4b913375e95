/*
 * Writes, reads and sets aside state files by name relative to a folder descriptor. Each operation
 * opens the place's folder through a scoped Folder. Folder borrows the StateDirectory's
 * descriptor, or opens the folder path anew, and closes only what it opened itself. A write goes
 * to the name with ".new" added and is then renamed over the file, so a reader sees either the old
 * or the new content whole. Failures throw std::system_error carrying the errno of the step that
 * failed.
 */
#include "Platform/tunnel/service/StateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kelvo::tunnel {

namespace {

// errno is read when the exception is built, so a caller that ran cleanup calls first must put the
// saved errno back before calling this.
[[noreturn]] void failStateFile(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The place's folder, open for as long as the scope lasts.
class Folder {
public:
    // close_ is declared before fd_, so its default false is set first and openFolder then
    // overwrites it; in the other order the default would reset what openFolder wrote.
    explicit Folder(const StateFilePlace& place) : fd_(place.openFolder(close_)) {}
    ~Folder() {
        if (close_) ::close(fd_);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    int get() const { return fd_; }

private:
    bool close_ = false;
    int fd_;
};

}  // namespace

// A bare name such as "journal" has an empty parent, so "." is used and the folder is the working
// directory at each access.
StateFilePlace::StateFilePlace(std::filesystem::path path)
    : folder_(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path()),
      name_(path.filename().string()) {}

StateFilePlace::StateFilePlace(std::shared_ptr<const StateDirectory> directory, std::string name)
    : directory_(std::move(directory)), name_(std::move(name)) {}

std::filesystem::path StateFilePlace::path() const {
    return (directory_ ? directory_->path() : folder_) / name_;
}

// A descriptor borrowed from the shared StateDirectory must stay open for its other users, so only
// a freshly opened folder sets close to true.
int StateFilePlace::openFolder(bool& close) const {
    if (directory_) {
        close = false;
        return directory_->descriptor();
    }
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) failStateFile("open " + folder_.string());
    close = true;
    return fd;
}

void writeStateFile(const StateFilePlace& place, const std::string& content, mode_t mode, StateFileSafety safety) {
    const bool flush = safety == StateFileSafety::powerLoss;
    const Folder folder(place);
    const auto path = place.path();
    const auto temporary = place.name() + ".new";
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    // O_EXCL with O_NOFOLLOW makes creation fail on any entry at the temporary name, a link
    // included, instead of writing through it.
    int fd = ::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) failStateFile("create " + path.string() + ".new");
    // The mode given to openat is narrowed by the umask; fchmod sets it exactly, e.g. 0640 stays
    // 0640 under umask 077.
    bool ok = ::fchmod(fd, mode) == 0;
    std::size_t written = 0;
    while (ok && written < content.size()) {
        auto n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // Only powerLoss flushes the file; crash relies on the page cache outliving the process.
    ok = ok && (!flush || ::fsync(fd) == 0);
    // close may change errno, so the error of the failing write or fsync is kept for the
    // exception.
    int saved = errno;
    ::close(fd);
    if (!ok || ::renameat(folder.get(), temporary.c_str(), folder.get(), place.name().c_str()) != 0) {
        // When writing succeeded, the failure was the rename's, so its errno is the one to report.
        if (ok) saved = errno;
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        errno = saved;
        failStateFile("write " + path.string());
    }
    // Flushing the folder makes the rename itself durable; its result is not checked.
    if (flush) ::fsync(folder.get());
}

// Reads in 8 KiB chunks until end of file, retrying interrupted reads. An existing empty file
// gives an empty string, not none.
std::optional<std::string> readStateFile(const StateFilePlace& place) {
    const Folder folder(place);
    int fd = ::openat(folder.get(), place.name().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        failStateFile("open " + place.path().string());
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            failStateFile("read " + place.path().string());
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

// Folder's constructor may throw, and this function is noexcept, so a folder that cannot be opened
// also yields false. An existing entry at the new name is replaced by the rename.
bool setStateFileAside(const StateFilePlace& place, const std::string& suffix) noexcept {
    try {
        const Folder folder(place);
        const auto aside = place.name() + suffix;
        return ::renameat(folder.get(), place.name().c_str(), folder.get(), aside.c_str()) == 0;
    } catch (...) {
        return false;
    }
}

}  // namespace kelvo::tunnel
