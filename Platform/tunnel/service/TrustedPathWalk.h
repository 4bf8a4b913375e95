// The walk to a folder that root alone may change, as sshd's StrictModes checks it: the path is
// reached from "/" one name at a time through descriptors, no link is followed by the kernel, and
// each link on the way is read in its folder (already open and checked) and its text followed
// here, at most 40 of them. Every folder on the way must be owned by root and writable by nobody
// else; one above the last may instead be sticky, as /tmp is, while the entry looked up in it is
// root's. The last folder must be root's alone, sticky or not. What is checked is the folder
// reached: its descriptor is what the caller uses.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kelvo::tunnel {

// A part of the way and what is wrong with it, worded to follow the part's path ("is writable by
// group 1001 (brindlevpn)"). `error` is the errno where the part could not be opened, examined,
// made or read, 0 otherwise.
struct PathProblem {
    std::filesystem::path path;
    std::string what;
    int error = 0;
};

class TrustedPathWalk {
public:
    struct Options {
        // A missing folder is made (0755) instead of ending the walk; never below a part others
        // may change.
        bool makeMissing = false;
        // The first part somebody other than root can change is recorded and the walk goes on
        // (for reading); otherwise the walk ends there.
        bool goOnWhenUntrusted = false;
        // The last name may be a link, followed like the others; otherwise that is a failure.
        bool lastMayBeLink = false;
    };

    // Walks to the folder at the absolute `path`.
    TrustedPathWalk(const std::filesystem::path& path, Options options);
    ~TrustedPathWalk();
    TrustedPathWalk(const TrustedPathWalk&) = delete;
    TrustedPathWalk& operator=(const TrustedPathWalk&) = delete;

    // Why the way could not be followed: a part is no folder, a link leads nowhere usable or
    // through too many links, a folder cannot be opened or made. None when the walk ended
    // otherwise.
    const std::optional<PathProblem>& failure() const { return failure_; }
    // The first part somebody other than root can change; none when root alone can change every
    // part walked.
    const std::optional<PathProblem>& untrusted() const { return untrusted_; }
    // A folder on the way does not exist (and was not to be made).
    bool missing() const { return missing_; }
    // The real path of the folder reached (no links left); where a folder is missing, the last
    // one that exists.
    const std::filesystem::path& reached() const { return reached_; }
    // The folder reached, opened O_PATH; -1 when the walk did not get there.
    int descriptor() const { return fd_; }
    int release();

    // Why somebody other than root can change what `info` describes (a folder, or a file in a
    // folder root alone may change); none when root alone can. A sticky folder may be accepted:
    // there nobody but an entry's owner renames or removes it.
    static std::optional<std::string> othersMayChange(const struct stat& info, bool stickyWillDo = false);

private:
    struct Folder;
    bool walk(const std::filesystem::path& path);
    // Records a part others may change; true when the walk is to end there.
    bool untrusted(const std::filesystem::path& part, std::string what);
    bool fail(const std::filesystem::path& part, std::string what, int error = 0);

    Options options_;
    std::optional<PathProblem> failure_;
    std::optional<PathProblem> untrusted_;
    bool missing_ = false;
    std::filesystem::path reached_;
    int fd_ = -1;
};

}  // namespace kelvo::tunnel
