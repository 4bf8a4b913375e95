/*
 * Reads and writes one file named inside a folder descriptor: openat with O_NOFOLLOW and
 * O_NONBLOCK, then fstat on the opened descriptor, so only a regular file is accepted and the
 * checks and the read or write concern the same file. OpenFile closes each descriptor when the
 * call leaves, also when it throws. Refusals throw UntrustedFileRefused, and failing system calls
 * throw std::system_error carrying errno. The path overloads open the path's folder first and pass
 * its descriptor and the last component on.
 */
#include "Platform/tunnel/linux/UntrustedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kelvo::tunnel::linuxnet {

namespace {

// A descriptor closed with the scope.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// It reads errno, so it must be called before anything else can change it.
[[noreturn]] void failUntrusted(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A limit of 65536 gives "64 KiB"; 1000 gives "1000 bytes".
std::string limitText(std::size_t limit) {
    return limit % 1024 == 0 ? std::to_string(limit / 1024) + " KiB" : std::to_string(limit) + " bytes";
}

// The folder of a path, opened by its path.
int openFolderOf(const std::filesystem::path& path) {
    // A bare name such as "resolv.conf" has an empty parent, so the current folder is opened; the
    // O_PATH descriptor serves only as the base for openat.
    const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) failUntrusted("cannot open " + folder.string());
    return fd;
}

}  // namespace

std::optional<std::string> readUntrustedFile(int folder, const std::string& name, const std::filesystem::path& shown,
                                             std::size_t limit) {
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is no error for a read: the caller gets no value.
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) throw UntrustedFileRefused(shown.string() + " is a symbolic link");
        failUntrusted("cannot read " + shown.string());
    }
    const OpenFile file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) failUntrusted("cannot read " + shown.string());
    if (!S_ISREG(info.st_mode)) throw UntrustedFileRefused(shown.string() + " is not a regular file");
    const auto tooLarge = [&] { return UntrustedFileRefused(shown.string() + " is larger than " + limitText(limit)); };
    // The size from fstat refuses a file that is already too large without reading it.
    if (info.st_size > static_cast<off_t>(limit)) throw tooLarge();
    // It may grow while it is read: one byte past the bound tells.
    std::string content(limit + 1, '\0');
    // With a limit of 65536 the buffer holds 65537 bytes; a file that grew to 70000 bytes after
    // fstat fills it and is refused at the check below.
    std::size_t got = 0;
    while (got < content.size()) {
        const auto n = ::read(fd, content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failUntrusted("cannot read " + shown.string());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > limit) throw tooLarge();
    content.resize(got);
    return content;
}

std::optional<std::string> readUntrustedFile(const std::filesystem::path& path, std::size_t limit) {
    const OpenFile folder(openFolderOf(path));
    return readUntrustedFile(folder.get(), path.filename().string(), path, limit);
}

void writeUntrustedFile(int folder, const std::string& name, const std::filesystem::path& shown,
                        const std::string& content) {
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) throw UntrustedFileRefused(shown.string() + " is a symbolic link");
        // A FIFO without a reader.
        if (errno == ENXIO) throw UntrustedFileRefused(shown.string() + " is not a regular file");
        failUntrusted("cannot write " + shown.string());
    }
    const OpenFile file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) failUntrusted("cannot write " + shown.string());
    if (!S_ISREG(info.st_mode)) throw UntrustedFileRefused(shown.string() + " is not a regular file");
    // The file is emptied on the checked descriptor and then written from offset zero, so a
    // shorter content leaves no old bytes behind.
    if (::ftruncate(fd, 0) != 0) failUntrusted("cannot write " + shown.string());
    std::size_t written = 0;
    while (written < content.size()) {
        const auto n = ::pwrite(fd, content.data() + written, content.size() - written, static_cast<off_t>(written));
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno, so EIO is put there for the error thrown.
        if (n == 0) errno = EIO;
        if (n <= 0) failUntrusted("cannot write " + shown.string());
        written += static_cast<std::size_t>(n);
    }
}

void writeUntrustedFile(const std::filesystem::path& path, const std::string& content) {
    const OpenFile folder(openFolderOf(path));
    writeUntrustedFile(folder.get(), path.filename().string(), path, content);
}

}  // namespace kelvo::tunnel::linuxnet
