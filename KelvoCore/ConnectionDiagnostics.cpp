#include "KelvoCore/ConnectionDiagnostics.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "KelvoCore/AppGroupContainer.h"
#include "KelvoCore/TextRules.h"
#include "Platform/core/Bundle.h"
#include "Platform/core/Crypto.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {
namespace {

constexpr std::size_t eventCharacterLimit = 160;
constexpr std::string_view exportName = "BrindleVPN-diagnostics.jsonl";
// The code reported for a line whose values cannot be written as JSON (a non-finite number).
constexpr long unencodableCode = 4866;

// A failed step of a record, with the file code it reports.
struct Failure {
    long code;
};

long fileCode(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR: return file::noSuchFile;
        case EACCES:
        case EPERM: return file::writeNoPermission;
        case ENOSPC:
        case EDQUOT: return 640;
        case EROFS: return 642;
        default: return file::writeUnknown;
    }
}

[[noreturn]] void failWithErrno() {
    throw Failure{fileCode(errno)};
}

std::string newRunIdentifier() {
    auto bytes = crypto::randomBytes(16);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    char digits[3];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
        text += digits;
    }
    return text;
}

// Closes a descriptor when the scope ends; errors on closing are of no interest here.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Holds an advisory lock on the open directory, so processes recording or exporting the same files
// take turns: rotation renames files, so the lock cannot live on the files themselves. Any member
// of the group can take the lock and keep it, so the wait is bounded: the tunnel service records
// on the thread that serves its socket and must never stall there.
class DirectoryLock {
public:
    // Tries for about `patience`; acquired() tells whether it got the lock.
    DirectoryLock(int directory, int operation, std::chrono::milliseconds patience) {
        if (directory < 0) return;
        auto pause = std::chrono::milliseconds(1);
        auto waited = std::chrono::milliseconds(0);
        for (;;) {
            if (::flock(directory, operation | LOCK_NB) == 0) {
                fd_ = directory;
                return;
            }
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK || waited >= patience) return;
            std::this_thread::sleep_for(pause);
            waited += pause;
            pause = std::min(pause * 2, std::chrono::milliseconds(20));
        }
    }
    ~DirectoryLock() {
        if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    bool acquired() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// How long a record or an export waits for another process to release the directory. Honest
// holders keep the lock for one append or one export, well below this.
constexpr std::chrono::milliseconds lockPatience(1000);

// Whether the open entry may take our lines: a regular file with no other name, and for a writer
// running as root one that root owns (the directory is writable by every member of the group,
// who could otherwise slip in a pipe, a device or a link to some other file).
bool acceptableTarget(const struct stat& info) {
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1) return false;
    return ::geteuid() != 0 || info.st_uid == 0;
}

// Opens an existing entry of the directory (flags besides these: O_NOFOLLOW, O_NONBLOCK and
// O_CLOEXEC) only when it is an acceptable target. Looked at before opening, since opening a
// device can have effects of its own, and after, since the entry may have been swapped in between.
// Returns -1 with errno set otherwise, EPERM for an entry that is not acceptable.
int openAcceptable(int directory, const std::string& name, int flags) {
    struct stat info {};
    if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!acceptableTarget(info)) {
        errno = EPERM;
        return -1;
    }
    // Never through a link, and never blocking in open (a pipe without a peer would wait for one).
    const int fd = ::openat(directory, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::fstat(fd, &info) != 0 || !acceptableTarget(info)) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

bool entryExists(int directory, const std::string& name) {
    struct stat info {};
    return ::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// A line as the export writes it: compact, keys sorted, without a top-level "uptime"; none for a
// line that is no JSON object.
std::optional<std::string> exportedLine(std::string_view chunk) {
    if (chunk.empty()) return std::nullopt;
    json::Json object;
    try {
        object = json::parse(chunk);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!object.is_object()) return std::nullopt;
    object.erase("uptime");
    return json::write(object, {.sortedKeys = true});
}

void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const auto written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            failWithErrno();
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

ConnectionDiagnostics& ConnectionDiagnostics::shared() {
    static ConnectionDiagnostics recorder;
    return recorder;
}

ConnectionDiagnostics::ConnectionDiagnostics(std::optional<std::filesystem::path> directory,
                                             std::optional<std::string> role, std::int64_t limit, const Clock& clock)
    : run_(newRunIdentifier()),
      limit_(limit < 1024 ? 1024 : limit),
      logger_(Bundle::main().identifier().empty() ? "org.brindlevpn.BrindleVPN" : Bundle::main().identifier(), "Disk"),
      clock_(clock),
      directoryMode_(0700),
      fileMode_(0600) {
    const Bundle& bundle = Bundle::main();
    if (directory) {
        directory_ = *directory;
    } else if (auto container = appGroupContainer(bundle)) {
        // Every member of the group writes below the container, each into a folder of its own: the
        // shared levels are the group's, the last is the user's alone.
        sharedBase_ = *container;
        directory_ = *container / "Library/Logs/ConnectionDiagnostics" / std::to_string(::geteuid());
        ownFolder_ = true;
        directoryMode_ = 03770;
    } else {
        directory_ = applicationSupportDirectory() / "Library/Logs/ConnectionDiagnostics";
    }
    role_ = role ? *role : (bundle.identifier().find("tunnel") != std::string::npos ? "tunnel" : "app");
    build_ = bundle.buildNumber().empty() ? "unknown" : bundle.buildNumber();
    version_ = bundle.version().empty() ? "unknown" : bundle.version();
}

ConnectionDiagnostics::ConnectionDiagnostics(int base, const std::filesystem::path& shownBase,
                                             const std::filesystem::path& levels, std::string role, std::int64_t limit,
                                             const Clock& clock)
    : ConnectionDiagnostics(shownBase / levels, std::move(role), limit, clock) {
    base_ = base;
    levels_ = levels;
}

int ConnectionDiagnostics::openBelowBase(bool create) const {
    const auto fail = [create](int error) {
        if (create) throw Failure{fileCode(error)};
        return -1;
    };
    int fd = ::fcntl(base_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(errno);
    for (const auto& level : levels_) {
        const bool created = create && ::mkdirat(fd, level.c_str(), directoryMode_) == 0;
        if (create && !created && errno != EEXIST) {
            const int error = errno;
            ::close(fd);
            return fail(error);
        }
        const int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        const int error = errno;
        ::close(fd);
        if (next < 0) return fail(error);
        fd = next;
        // The umask must not narrow it; set on what was opened, never by name.
        if (created && ::fchmod(fd, directoryMode_) != 0) {
            const int chmodError = errno;
            ::close(fd);
            return fail(chmodError);
        }
    }
    return fd;
}

int ConnectionDiagnostics::openDirectory(bool create) const {
    if (base_ >= 0) return openBelowBase(create);
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (sharedBase_.empty()) {
        if (!create) return ::open(directory_.c_str(), flags);
        // A private directory: make any missing parent, then open it.
        std::filesystem::path path;
        for (const auto& component : directory_) {
            path /= component;
            if (::mkdir(path.c_str(), directoryMode_) == 0) {
                if (::chmod(path.c_str(), directoryMode_) != 0) failWithErrno();  // the umask must not narrow it
            } else if (errno != EEXIST) {
                failWithErrno();
            }
        }
        const int fd = ::open(directory_.c_str(), flags);
        if (fd < 0) failWithErrno();
        return fd;
    }
    // Below the shared container every member of the group may write, and the service runs as root:
    // each level is opened without following links, for reading as for writing, and modes are set
    // on what was opened.
    const auto fail = [create](int error) {
        if (create) throw Failure{fileCode(error)};
        return -1;
    };
    int fd = ::open(sharedBase_.c_str(), flags);
    if (fd < 0) return fail(errno);
    // The shared levels belong to the container's owner (root, as the installation makes them):
    // only that owner makes a missing one, and any other is refused. A level a member made could
    // be renamed or emptied by that member, taking every member's folder with it.
    struct stat container {};
    if (::fstat(fd, &container) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(error);
    }
    const auto levels = directory_.lexically_relative(sharedBase_);
    const auto last = std::prev(levels.end());
    std::filesystem::path reached = sharedBase_;
    for (auto component = levels.begin(); component != levels.end(); ++component) {
        const bool own = ownFolder_ && component == last;
        const mode_t mode = own ? 0700 : directoryMode_;
        reached /= *component;
        const bool mayMake = own || ::geteuid() == container.st_uid;
        const bool created = create && mayMake && ::mkdirat(fd, component->c_str(), mode) == 0;
        if (create && mayMake && !created && errno != EEXIST) {
            const int error = errno;
            ::close(fd);
            return fail(error);
        }
        const int next = ::openat(fd, component->c_str(), flags | O_NOFOLLOW);
        // A link or some other entry in place of the user's folder is refused like a foreign folder.
        const int error = own && (errno == ELOOP || errno == ENOTDIR) ? EPERM : errno;
        ::close(fd);
        if (next < 0) {
            if (!own)
                reportSharedLevel(reached, container, "cannot be opened (" + std::string(std::strerror(error)) + ")");
            return fail(error);
        }
        fd = next;
        // A shared level takes the container's group; the user's folder keeps neither its group
        // nor its setgid bit.
        if (created &&
            ((!own && ::fchown(fd, static_cast<uid_t>(-1), container.st_gid) != 0) || ::fchmod(fd, mode) != 0)) {
            const int chmodError = errno;
            ::close(fd);
            return fail(chmodError);
        }
        // Another member may have made the folder first, or opened it to the group since.
        struct stat info {};
        if (own && (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)) {
            ::close(fd);
            return fail(EPERM);
        }
        if (!own && (::fstat(fd, &info) != 0 || !sharedLevelIsSound(info, container))) {
            ::close(fd);
            reportSharedLevel(reached, container, "is not as the installation makes it");
            return fail(EPERM);
        }
    }
    return fd;
}

bool ConnectionDiagnostics::sharedLevelIsSound(const struct stat& level, const struct stat& container) {
    return level.st_uid == container.st_uid && level.st_gid == container.st_gid && (level.st_mode & S_ISVTX) &&
           (level.st_mode & S_IWOTH) == 0;
}

void ConnectionDiagnostics::reportSharedLevel(const std::filesystem::path& level, const struct stat& container,
                                              const std::string& problem) const {
    // Once per recorder: every later event fails the same way, and says so in its own line.
    if (sharedLevelReported_.exchange(true)) return;
    try {
        const std::string owner = container.st_uid == 0 ? "root" : "uid " + std::to_string(container.st_uid);
        logger_.error("Connection diagnostics are not recorded: the shared folder " + level.string() + " " + problem +
                      "; it must be a folder of " + owner +
                      " and the container's group, sticky and closed to others. Reinstall Brindle VPN to restore it.");
    } catch (...) {
    }
}

void ConnectionDiagnostics::record(std::string_view event, const std::map<std::string, double>& values) noexcept {
    std::lock_guard guard(lock_);
    long code = 0;
    try {
        append(event, values);
        return;
    } catch (const Failure& failure) {
        code = failure.code;
    } catch (const json::JsonError&) {
        code = unencodableCode;
    } catch (...) {
        code = file::writeUnknown;
    }
    try {
        logger_.error("Connection diagnostic write failed: code=" + std::to_string(code));
    } catch (...) {
    }
}

void ConnectionDiagnostics::append(std::string_view event, const std::map<std::string, double>& values) {
    const Descriptor directory(openDirectory(true));
    // Backup exclusion has no counterpart here: nothing to mark.

    json::Json line = json::Json::object();
    line["build"] = build_;
    line["event"] = text::prefixCharacters(text::utf8Repaired(event), eventCharacterLimit);
    line["role"] = role_;
    line["run"] = run_;
    line["timestamp"] = clock_.now();
    json::Json numbers = json::Json::object();
    for (const auto& [name, value] : values) numbers[text::utf8Repaired(name)] = value;
    line["values"] = numbers;
    line["version"] = version_;
    const std::string bytes = json::write(line, {.sortedKeys = true}) + "\n";
    const auto n = static_cast<std::int64_t>(bytes.size());

    // After one wait that ran out, later records only try once until the lock is free again, so a
    // lock that somebody keeps costs one wait, not one per event.
    const DirectoryLock processLock(directory.get(), LOCK_EX,
                                    lockUnavailable_ ? std::chrono::milliseconds(0) : lockPatience);
    lockUnavailable_ = !processLock.acquired();
    if (lockUnavailable_) throw Failure{file::writeUnknown};

    const auto file = [&](std::string_view suffix) { return role_ + std::string(suffix) + ".jsonl"; };
    const auto current = file("");
    struct stat info {};
    const std::int64_t size = ::fstatat(directory.get(), current.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0
                                  ? static_cast<std::int64_t>(info.st_size)
                                  : 0;

    if (size + n > limit_) {
        const std::array<std::string_view, 4> suffixes{"", ".1", ".2", ".3"};
        for (std::size_t k = 3; k >= 1; --k) {
            const auto target = file(suffixes[k]);
            const auto source = file(suffixes[k - 1]);
            if (entryExists(directory.get(), target) && ::unlinkat(directory.get(), target.c_str(), 0) != 0)
                failWithErrno();
            if (entryExists(directory.get(), source) &&
                ::renameat(directory.get(), source.c_str(), directory.get(), target.c_str()) != 0)
                failWithErrno();
        }
    }

    // Never through a link, and never blocking in open (a pipe without a reader would wait for
    // one): the service writes here as root.
    constexpr int openFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::openat(directory.get(), current.c_str(), openFlags | O_CREAT | O_EXCL, fileMode_);
    if (fd >= 0) {
        if (::fchmod(fd, fileMode_) != 0) {
            ::close(fd);
            throw Failure{file::writeUnknown};
        }
    } else if (errno == EEXIST) {
        fd = openAcceptable(directory.get(), current, O_WRONLY | O_APPEND);
        if (fd < 0) failWithErrno();
    } else {
        throw Failure{file::writeUnknown};
    }
    const Descriptor output(fd);
    writeAll(output.get(), bytes);
}

std::vector<std::string> ConnectionDiagnostics::readLinesLocked(int directory, std::string_view role,
                                                                int generation) const {
    return exportedLines(readFileLocked(directory, role, generation));
}

std::vector<std::string> ConnectionDiagnostics::exportedLines(const std::string& bytes) {
    std::vector<std::string> lines;
    for (const auto chunk : text::splitKeepingEmpty(bytes, '\n')) {
        if (auto line = exportedLine(chunk)) lines.push_back(std::move(*line));
    }
    return lines;
}

std::string ConnectionDiagnostics::readFileLocked(int directory, std::string_view role, int generation) const {
    static constexpr std::array<std::string_view, 4> suffixes{"", ".1", ".2", ".3"};
    if (directory < 0 || generation < 0 || generation > 3) return {};
    const auto name = std::string(role) + std::string(suffixes[static_cast<std::size_t>(generation)]) + ".jsonl";
    // Read only from what a record would append to: a member of the group may have put anything
    // else here, a second name of some other file included.
    const Descriptor input(openAcceptable(directory, name, O_RDONLY));
    if (input.get() < 0) return {};
    std::string bytes(static_cast<std::size_t>(limit_), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const auto got = ::read(input.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw PlatformError(PlatformError::Domain::File, file::readUnknown, "The file couldn’t be opened.");
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

std::vector<std::string> ConnectionDiagnostics::readLines(std::string_view role, int generation) const {
    // Neither the recorder's own lock nor the directory's is held while the lines are parsed: a
    // record of the same user's tunnel waits for the read alone, not for the parsing of half a
    // megabyte.
    std::string bytes;
    {
        const Descriptor directory(openDirectory(false));
        const DirectoryLock processLock(directory.get(), LOCK_SH, lockPatience);
        bytes = readFileLocked(directory.get(), role, generation);
    }
    return exportedLines(bytes);
}

std::filesystem::path ConnectionDiagnostics::export_(const std::optional<std::vector<std::string>>& tunnelLines) {
    std::lock_guard guard(lock_);
    std::string output;
    {
        const Descriptor directory(openDirectory(false));
        // A lock somebody keeps does not stop the export: it then reads the files as they are, at
        // worst missing or repeating the lines of a rotation under way.
        const DirectoryLock processLock(directory.get(), LOCK_SH, lockPatience);
        for (const std::string_view role : {"app", "tunnel"}) {
            if (role == "tunnel" && tunnelLines) {
                for (const auto& chunk : *tunnelLines) {
                    if (auto line = exportedLine(chunk)) output += *line + '\n';
                }
                continue;
            }
            for (const int generation : {3, 2, 1, 0}) {
                for (const auto& line : readLinesLocked(directory.get(), role, generation)) output += line + '\n';
            }
        }
    }
    if (output.empty())
        throw PlatformError(PlatformError::Domain::File, file::readNoSuchFile,
                            "The file couldn’t be opened because there is no such file.");

    const auto failWrite = [] {
        throw PlatformError(PlatformError::Domain::File, file::writeUnknown, "The file couldn’t be saved.");
    };
    std::error_code error;
    const auto temporary = std::filesystem::temp_directory_path(error);
    if (error) failWrite();
    // A folder of its own: the temporary directory is shared by every user of the machine, and any
    // of them could take a fixed name there first.
    std::string folder = (temporary / "BrindleVPN-diagnostics-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) failWrite();
    const auto destination = std::filesystem::path(folder) / exportName;
    const auto discard = [&] {
        ::unlink(destination.c_str());
        ::rmdir(folder.c_str());
    };
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        discard();
        failWrite();
    }
    {
        const Descriptor out(fd);
        try {
            writeAll(out.get(), output);
        } catch (const Failure&) {
            discard();
            failWrite();
        }
        // 0600 whatever the umask.
        if (::fchmod(out.get(), 0600) != 0 || ::fsync(out.get()) != 0) {
            discard();
            failWrite();
        }
    }
    // The new export replaces this recorder's previous one.
    if (lastExport_ && *lastExport_ != destination) {
        ::unlink(lastExport_->c_str());
        ::rmdir(lastExport_->parent_path().c_str());
    }
    lastExport_ = destination;
    return destination;
}

int ConnectionDiagnostics::removeSharedFiles(const std::filesystem::path& container, std::string_view role) noexcept {
    try {
        // Each level opened without following links, as a record below the container would, and
        // only through the shared folders the installation made: a member may have put another
        // member's folder, with that member's files, where one of them belongs.
        int fd = ::open(container.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat top {};
        if (fd >= 0 && ::fstat(fd, &top) != 0) {
            ::close(fd);
            return 0;
        }
        for (const char* level : {"Library", "Logs", "ConnectionDiagnostics"}) {
            if (fd < 0) return 0;
            const int next = ::openat(fd, level, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            ::close(fd);
            fd = next;
            struct stat info {};
            if (fd >= 0 && (::fstat(fd, &info) != 0 || !sharedLevelIsSound(info, top))) {
                ::close(fd);
                return 0;
            }
        }
        const Descriptor directory(fd);
        if (directory.get() < 0) return 0;
        int removed = 0;
        for (const std::string_view suffix : {"", ".1", ".2", ".3"}) {
            const auto name = std::string(role) + std::string(suffix) + ".jsonl";
            struct stat info {};
            if (::fstatat(directory.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            // The application's shared file belonged to whichever member's application made it:
            // any regular file with one name goes. The tunnel's were root's.
            const bool removable = role == "app" ? S_ISREG(info.st_mode) && info.st_nlink == 1 : acceptableTarget(info);
            if (!removable) continue;
            // Removing a name never follows it: at worst a name another member swapped in since.
            if (::unlinkat(directory.get(), name.c_str(), 0) == 0) ++removed;
        }
        return removed;
    } catch (...) {
        return 0;
    }
}

}  // namespace kelvo
