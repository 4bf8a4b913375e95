// The process's recorder of connection events: one compact JSON object per line, appended to the
// file of this process's role ("app" or "tunnel"), size-rotated with three older generations, and
// exported together with the other role's lines into one file the user can pass on.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/Clock.h"
#include "Platform/core/Log.h"

namespace kelvo {

class ConnectionDiagnostics {
public:
    // The process's recorder: default directory and role, limit 524288 bytes. Made once.
    static ConnectionDiagnostics& shared();

    // Without a directory: a folder of this user's own, named by the effective uid, in
    // "Library/Logs/ConnectionDiagnostics" below the application-group container (the shared levels
    // 3770, the container's owner's and group's, as the installation makes them: a level that is not
    // so is refused, with a message in the log, and only the container's owner makes a missing one;
    // the user's folder 0700 and its files 0600, so another member of the group can neither read nor
    // change them), or "Library/Logs/ConnectionDiagnostics" below the
    // user's own application data directory when there is no container (0700, 0600; so too for a
    // given directory). Without a role: "tunnel" when the bundle identifier contains "tunnel", else
    // "app". A limit below 1024 becomes 1024. Nothing is created on disk here.
    ConnectionDiagnostics(std::optional<std::filesystem::path> directory = std::nullopt,
                          std::optional<std::string> role = std::nullopt, std::int64_t limit = 524288,
                          const Clock& clock = Clock::system());

    // A directory `levels` below an open folder: `base` is its descriptor, which the caller keeps
    // open as long as the recorder lives, and `shownBase` its path, for directory(). Each level is
    // made (0700) and opened relative to the descriptor, without following links, so that nothing
    // done to the folder's path meanwhile (a folder renamed or swapped in above it) leads the
    // records elsewhere.
    ConnectionDiagnostics(int base, const std::filesystem::path& shownBase, const std::filesystem::path& levels,
                          std::string role, std::int64_t limit = 524288, const Clock& clock = Clock::system());

    ConnectionDiagnostics(const ConnectionDiagnostics&) = delete;
    ConnectionDiagnostics& operator=(const ConnectionDiagnostics&) = delete;

    // Appends one line for the event. Never throws and never waits long: a failure is logged
    // ("Connection diagnostic write failed: code=N") and the event is lost. Safe from any thread;
    // other processes writing the same role's files are kept in step by an advisory lock on the
    // directory, waited for at most a second. Appends only to a regular file with one link (owned
    // by root when the writer is root). In the container, only into the user's own folder: one that
    // is a link, belongs to somebody else or is open to the group or others is refused (code 513).
    void record(std::string_view event, const std::map<std::string, double>& values = {}) noexcept;

    // Writes every readable line of both roles, oldest first ("app", then "tunnel"), to
    // "BrindleVPN-diagnostics.jsonl" (mode 0600) in a new folder of this user's own (0700) in the
    // temporary directory, removes this recorder's previous export, and returns the new path.
    // `tunnelLines`, when given, are the tunnel role's lines read elsewhere (the tunnel service
    // hands a user those of its own tunnels), in place of the directory's tunnel files; each is
    // rewritten like a line of a file. Throws PlatformError (file domain): 260 when no line could
    // be exported, 256 for a read failure, 512 for a write failure.
    std::filesystem::path export_(const std::optional<std::vector<std::string>>& tunnelLines = std::nullopt);

    // The readable lines of one of the role's files (generation 0 the current one, 1-3 the older
    // ones), as the export writes them: compact, keys sorted, without a top-level "uptime"; lines
    // that are no JSON object are left out. Reads at most `limit` bytes of the file, by the rules
    // of record: each level below the shared container without following links, and only a file
    // record would append to. None for a file that cannot be opened. Throws PlatformError 256 for
    // a read failure.
    // Safe from any thread, beside record.
    std::vector<std::string> readLines(std::string_view role, int generation) const;

    // Removes what an older build's recorder of `role` left in the folder it shared with the whole
    // group ("Library/Logs/ConnectionDiagnostics" below `container`): the current file and its
    // three older generations, reaching the folder without following links and only through levels
    // that are as the installation makes them (sharedLevelIsSound); else nothing. The tunnel's files go
    // only when record would append to them; the application's, which any member's application
    // made, when they are regular files with one name. Returns how many files were removed; never
    // throws.
    static int removeSharedFiles(const std::filesystem::path& container, std::string_view role) noexcept;

    const std::filesystem::path& directory() const { return directory_; }
    const std::string& role() const { return role_; }
    std::int64_t limit() const { return limit_; }

private:
    void append(std::string_view event, const std::map<std::string, double>& values);
    // The directory as an open descriptor; with create, missing levels are made first. Throws
    // the record's failure when create is set; otherwise -1 when it cannot be opened. Below the
    // shared container no level is a link.
    int openDirectory(bool create) const;
    // openDirectory for a directory below `base_`.
    int openBelowBase(bool create) const;
    std::vector<std::string> readLinesLocked(int directory, std::string_view role, int generation) const;
    // At most `limit_` bytes of one of the role's files, by readLines' rules; empty when none.
    std::string readFileLocked(int directory, std::string_view role, int generation) const;
    static std::vector<std::string> exportedLines(const std::string& bytes);

    // Whether a level between the container and the user's folder is as the installation makes
    // it: the container's owner and group, sticky (so no member renames or removes what is not
    // its own), and closed to others.
    static bool sharedLevelIsSound(const struct stat& level, const struct stat& container);
    void reportSharedLevel(const std::filesystem::path& level, const struct stat& container,
                           const std::string& problem) const;

    std::mutex lock_;
    mutable std::atomic<bool> sharedLevelReported_ = false;
    std::filesystem::path directory_;
    int base_ = -1;                     // the open folder directory_ lies in, when one was given
    std::filesystem::path levels_;      // directory_ below base_
    std::filesystem::path sharedBase_;  // the app-group container when directory_ lies below it
    bool ownFolder_ = false;            // directory_'s last level is the user's own, in the container
    std::string role_;
    std::string run_;
    std::int64_t limit_;
    log::Logger logger_;
    const Clock& clock_;
    std::string build_;
    std::string version_;
    mode_t directoryMode_;
    mode_t fileMode_;
    bool lockUnavailable_ = false;  // the last record found the directory locked past its wait
    std::optional<std::filesystem::path> lastExport_;
};

}  // namespace kelvo
