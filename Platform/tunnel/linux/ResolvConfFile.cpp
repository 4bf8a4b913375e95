#include "Platform/tunnel/linux/ResolvConfFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Platform/core/Crypto.h"
#include "Platform/core/Json.h"
#include "Platform/core/Log.h"
#include "Platform/tunnel/TimerSource.h"
#include "Platform/tunnel/linux/ChangeJournal.h"
#include "Platform/tunnel/linux/DnsBounds.h"
#include "Platform/tunnel/linux/FileWatch.h"
#include "Platform/tunnel/linux/LinkedFile.h"
#include "Platform/tunnel/linux/RewriteWindow.h"
#include "Platform/tunnel/linux/UntrustedFile.h"
#include "Platform/tunnel/service/StateFile.h"

namespace kelvo::tunnel::linuxnet {

namespace {

const log::Logger resolvConfFileLog("org.brindlevpn.BrindleVPN.tunnel", "DNS");

// The first line of every resolv.conf the service writes, before the device's name.
const std::string serviceHeading = "# Written by the Brindle VPN tunnel service for ";

// While a tunnel holds the file, the tunnel's servers are put back at most this many times
// within the window (see RewriteWindow).
constexpr std::size_t rewritesPutBack = 5;
constexpr std::chrono::seconds rewriteWindow{30};

bool isLink(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Over a symbolic link or a plain file: a new file renamed into place. Where the file is a mount
// point (a container's, or a network namespace's bind mount), or its folder is read-only around
// a writable file, it is rewritten in place; through its link only into a file root alone can
// change, and only where `throughLink` allows (the linked file's content is kept to put back).
void writeResolvConf(const std::filesystem::path& path, const std::string& content,
                     StateFileSafety safety = StateFileSafety::powerLoss, bool throughLink = true) {
    auto temporary = path;
    temporary += ".brindlevpn";
    try {
        writeStateFile(temporary, content, 0644, safety);
        if (::rename(temporary.c_str(), path.c_str()) == 0) return;
    } catch (const std::exception&) {
    }
    ::unlink(temporary.c_str());
    try {
        if (!isLink(path)) {
            writeUntrustedFile(path, content);
            return;
        }
        auto linked = LinkedFile::open(path);
        if (!linked) throw UntrustedFileRefused(path.string() + " changed while it was written");
        if (linked->othersMayChange())
            throw UntrustedFileRefused("it is a link to " + linked->path().string() + ", and " +
                                       *linked->othersMayChange() +
                                       "; the service writes through a link only into a file root alone can change");
        if (!throughLink)
            throw UntrustedFileRefused("it is a link to " + linked->path().string() +
                                       ", whose content could not be kept to put back");
        linked->write(content);
    } catch (const UntrustedFileRefused& refused) {
        throw std::runtime_error("cannot write " + path.string() + ": " + refused.what());
    }
}

// How much of a file is read to tell whether it is the service's: never less than the service
// wrote. Entries of earlier builds, which wrote every server pushed, hold no size: their files are
// read up to 4 MiB (tens of thousands of servers), and a larger one is kept as one not read.
constexpr std::size_t earlierEntryReadLimit = 4 * 1024 * 1024;

std::size_t readLimit(const ResolvConfChange& change) {
    if (change.writtenSize) return std::max(untrustedFileLimit, *change.writtenSize);
    return earlierEntryReadLimit;
}

// Whether the content is what the service wrote: the content of the digest, or (an entry of a
// build that kept no digest) under the heading the service writes first.
bool isTheServices(const std::optional<std::string>& content, const ResolvConfChange& change) {
    if (!content) return false;
    if (change.written) return crypto::sha256Hex(*content) == *change.written;
    return content->starts_with(serviceHeading);
}

// The change's entry stays in the journal: the file cannot be read now.
void keptUnread(const std::filesystem::path& path, const std::string& why) {
    resolvConfFileLog.error("The tunnel's change of " + path.string() + " is kept to be undone later: " + why +
                            "; what it replaced comes back once the file is the service's again or can be read");
}

}  // namespace

std::string resolvConfText(const DnsRequest& request) {
    std::string text = serviceHeading + request.interfaceName + "\n";
    for (const auto& server : request.servers) text += "nameserver " + server + "\n";
    std::string search;
    for (const auto& domain : request.matchDomains)
        if (!domain.empty()) search += " " + domain;
    if (!search.empty()) text += "search" + search + "\n";
    return text;
}

nlohmann::ordered_json ResolvConfChange::entry() const {
    nlohmann::ordered_json entry = {{"kind", "resolvConfFile"}, {"path", path.string()}};
    if (written) entry["written"] = *written;
    if (writtenSize) entry["size"] = *writtenSize;
    if (saved) entry["saved"] = crypto::base64(asBytes(*saved));
    if (backup) entry["backup"] = backup->string();
    if (symlink) entry["symlink"] = *symlink;
    if (absent) entry["absent"] = true;
    if (pendingLink) entry["pendingLink"] = *pendingLink;
    return entry;
}

ResolvConfChange ResolvConfChange::from(const nlohmann::ordered_json& entry) {
    json::ObjectReader reader(entry);
    ResolvConfChange change;
    change.path = reader.string("path");
    if (auto text = reader.optionalString("saved")) {
        auto bytes = crypto::fromBase64(*text);
        if (!bytes) reader.fail("saved", "not Base64");
        change.saved = std::string(bytes->begin(), bytes->end());
    }
    if (auto text = reader.optionalString("backup")) change.backup = *text;
    change.symlink = reader.optionalString("symlink");
    change.absent = reader.optionalBoolean("absent").value_or(false);
    change.written = reader.optionalString("written");
    if (entry.contains("size"))
        change.writtenSize = static_cast<std::size_t>(reader.integer("size", 0, std::numeric_limits<int>::max()));
    change.pendingLink = reader.optionalString("pendingLink");
    return change;
}

// Replaces the resolv.conf file and keeps the old one (or its symbolic link) to put back.
// Shared with the watch's handler and the window's timer, which run on the places' queue.
class ResolvConfFile final : public std::enable_shared_from_this<ResolvConfFile> {
public:
    explicit ResolvConfFile(DnsPlaces places) : places_(std::move(places)) {}

    void apply(const DnsRequest& request) {
        std::lock_guard lock(mutex_);
        revertHeld();
        undoKept();
        const auto& path = places_.resolvConf;
        ResolvConfChange change;
        change.path = path;
        std::optional<std::string> unread;  // why the linked file was not read
        if (isLink(path)) {
            std::error_code error;
            change.symlink = std::filesystem::read_symlink(path, error).string();
            if (error) throw std::runtime_error("cannot read the link " + path.string());
            // Where the folder is read-only around a writable file (the service's sandbox), the
            // link cannot be replaced and the linked file is written through it: its content is
            // kept to put back the same way.
            try {
                if (auto linked = LinkedFile::open(path)) {
                    change.symlink = linked->target();
                    change.saved = linked->read();
                }
            } catch (const std::exception& refused) {
                unread = refused.what();
                resolvConfFileLog.notice("The file the link " + path.string() + " leads to is not read: " + *unread);
            }
        } else {
            change.saved = readUntrustedFile(path);
            change.absent = !change.saved;
        }
        // Only what the resolver reads, so what the service writes stays small, and is read back
        // whole.
        text_ = resolvConfText(boundedRequest(request, resolvConfBounds, path.string()));
        // The old file travels inside the journal entry (Base64: it need not be UTF-8), so one
        // flushed write keeps both the change and what undoes it. So do the digest and the size of
        // what replaces it: the old file goes back only over the service's own.
        change.written = crypto::sha256Hex(text_);
        change.writtenSize = text_.size();
        journalId_ = places_.journal->record(change.entry());
        held_ = change;
        throughLink_ = !unread;
        try {
            // The journal entry with the old file is on disk already, so a power cut at any point
            // from here is undone at the next start: the new file itself needs no flush.
            writeResolvConf(path, text_, StateFileSafety::crash, throughLink_);
        } catch (...) {
            if (asFound()) {
                // Nothing was changed: the entry goes without an undo, which would only report
                // the untouched file as changed by somebody else.
                places_.journal->forget(*journalId_);
                journalId_.reset();
            } else {
                revertHeld();
            }
            throw;
        }
        if (!change.symlink)
            resolvConfFileLog.notice("Replaced " + path.string() + " with the tunnel's DNS servers");
        else if (isLink(path))
            resolvConfFileLog.notice("Wrote the tunnel's DNS servers through the link " + path.string() + " to " +
                                     *change.symlink);
        else
            resolvConfFileLog.notice("Replaced the link " + path.string() + " to " + *change.symlink +
                                     " with the tunnel's DNS servers; the link comes back when the tunnel ends");
        watch();
    }

    void revert() noexcept {
        std::lock_guard lock(mutex_);
        revertHeld();
    }

private:
    void revertHeld() noexcept {
        stopWatching();
        if (!journalId_) return;
        // What another program wrote since the last look is what goes back.
        try {
            takeOver();
        } catch (const std::exception& error) {
            resolvConfFileLog.error("Reading " + places_.resolvConf.string() + " failed: " + error.what());
        }
        // A change that cannot be undone now stays in the journal, for the next tunnel's start or
        // the service's.
        if (restoreResolvConf(held_)) places_.journal->forget(*journalId_);
        journalId_.reset();
    }

    // Changes of this file an earlier tunnel could not undo (the file could not be read then)
    // are undone first where they can be now, so the tunnel keeps what the machine had.
    void undoKept() {
        const auto path = places_.resolvConf.string();
        places_.journal->replay([&](const nlohmann::ordered_json& entry) {
            if (entry.value("kind", "") != "resolvConfFile" || entry.value("path", "") != path) return false;
            return restoreResolvConf(ResolvConfChange::from(entry));
        });
    }

    // The folder of the file is watched (and, where the service wrote through a link, the linked
    // file's folder as well), on the places' queue.
    void watch() {
        if (!places_.queue) return;
        const auto& path = places_.resolvConf;
        std::vector<std::filesystem::path> files{path};
        try {
            if (auto linked = LinkedFile::open(path)) files.push_back(linked->path());
        } catch (const std::exception&) {
            // The linked file cannot be reached: its changes are not followed.
        }
        window_.reset();
        try {
            std::weak_ptr<ResolvConfFile> weak = weak_from_this();
            watch_ = FileWatch::make(places_.queue, files, [weak] {
                if (auto self = weak.lock()) self->changed();
            });
        } catch (const std::exception& failure) {
            resolvConfFileLog.error("Changes of " + path.string() +
                                    " by other programs are not followed: " + failure.what());
        }
    }

    void stopWatching() noexcept {
        if (windowEnd_) windowEnd_->cancel();
        windowEnd_.reset();
        window_.reset();
        auto watch = std::move(watch_);
        watch_.reset();
        if (!watch) return;
        // Not from within the watch's own report: a watch no longer held reports to nobody.
        if (places_.queue->isCurrent())
            places_.queue->async([watch] { watch->cancel(); });
        else
            watch->cancel();
    }

    // The file another program put in place of the service's, taken as what the end of the
    // tunnel puts back and journalled: its content, in the form the machine had before the
    // tunnel. Where that was a link, the link comes back (the latest one another program put
    // there, or the old one over a regular file); else a regular file with the content, also
    // where the other program put a link (its file's content is taken, and where that file does
    // not exist yet, it is read when the tunnel ends). False while the file is the service's, and
    // when it is gone (a program that removes it is left to write its new one). Throws
    // UntrustedFileRefused when what the other program put there is not read.
    bool takeOver() {
        const auto& path = places_.resolvConf;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return false;
        auto next = held_;
        if (S_ISLNK(info.st_mode)) {
            auto linked = LinkedFile::open(path);
            if (!linked) return false;
            const auto content = linked->read(readLimit(held_));
            if (isTheServices(content, held_)) return false;
            next.pendingLink.reset();
            if (held_.symlink) {
                next.symlink = linked->target();
                next.saved = content;
                next.absent = false;
            } else if (content) {
                next.saved = content;
                next.absent = false;
            } else {
                // A link whose file does not exist yet (systemd-resolved's install links its stub
                // before it starts): what comes back is that file, read once it exists.
                next.pendingLink = linked->target();
            }
        } else if (S_ISREG(info.st_mode)) {
            const auto content = readUntrustedFile(path, readLimit(held_));
            if (isTheServices(content, held_)) return false;
            next.saved = content;
            next.absent = false;
            next.pendingLink.reset();
        } else {
            throw UntrustedFileRefused(path.string() + " is not a regular file");
        }
        if (next == held_) return true;  // journalled already
        places_.journal->update(*journalId_, next.entry());
        held_ = std::move(next);
        return true;
    }

    // Takes over what another program put there; false when the tunnel's servers are not to be
    // put back (the file is the service's, or gone, or what was there cannot be kept and the
    // watch ends).
    bool takenOver() {
        const auto& path = places_.resolvConf;
        try {
            return takeOver();
        } catch (const UntrustedFileRefused& refused) {
            resolvConfFileLog.error("Another program changed " + path.string() +
                                    ", and what it put there is not kept: " + refused.what() +
                                    "; the tunnel's DNS servers are put back");
            return true;
        } catch (const std::exception& error) {
            resolvConfFileLog.error("Another program changed " + path.string() +
                                    ", and what it wrote cannot be kept: " + error.what() +
                                    "; it is left as it is until the tunnel ends");
            stopWatching();
            return false;
        }
    }

    // A change reported by the watch, on the queue.
    void changed() {
        std::lock_guard lock(mutex_);
        if (!watch_ || !journalId_) return;
        if (!takenOver()) return;
        const auto& path = places_.resolvConf;
        switch (window_.rewritten(places_.timers->clock().monotonic())) {
            case RewriteWindow::Answer::paused: return;
            case RewriteWindow::Answer::pause:
                resolvConfFileLog.notice(
                    "Another program rewrote " + path.string() + " " + std::to_string(window_.rewrites()) +
                    " times within " + std::to_string(rewriteWindow.count()) +
                    " s while the tunnel is up; its file stays until the " + std::to_string(rewriteWindow.count()) +
                    " s have passed, then the tunnel's DNS servers are put back");
                endWindow();
                return;
            case RewriteWindow::Answer::putBack: putBack(!window_.followsPause()); return;
        }
    }

    // The window's end, timed on the queue by the places' timers.
    void endWindow() {
        if (windowEnd_) windowEnd_->cancel();
        windowEnd_ = TimerSource::make(places_.queue, *places_.timers);
        std::weak_ptr<ResolvConfFile> weak = weak_from_this();
        windowEnd_->setEventHandler([weak] {
            if (auto self = weak.lock()) self->windowEnded();
        });
        const auto now = places_.timers->clock().monotonic();
        windowEnd_->schedule(window_.end() > now ? window_.end() - now : Clock::Duration::zero());
        windowEnd_->resume();
    }

    // The file is looked at again once the window has passed: another program's file there gets
    // the tunnel's servers back, and changes are followed as before.
    void windowEnded() {
        std::lock_guard lock(mutex_);
        windowEnd_.reset();
        if (!watch_ || !journalId_) return;
        const auto now = places_.timers->clock().monotonic();
        if (!takenOver()) {
            window_.ended(now, false);
            return;
        }
        window_.ended(now, true);
        putBack(false);
    }

    // `told`: the log says so (else the window's line at the bound does).
    void putBack(bool told) {
        const auto& path = places_.resolvConf;
        try {
            writeResolvConf(path, text_, StateFileSafety::crash, throughLink_);
            if (told)
                resolvConfFileLog.notice("Another program replaced " + path.string() +
                                         " while the tunnel is up; the tunnel's DNS servers are put back, and its "
                                         "file comes back when the tunnel ends");
        } catch (const std::exception& error) {
            resolvConfFileLog.error("Another program replaced " + path.string() +
                                    ", and the tunnel's DNS servers cannot be put back: " + error.what());
        }
    }

    // The file (or its link and the linked file) still as apply found it.
    bool asFound() const noexcept {
        try {
            const auto& path = places_.resolvConf;
            struct stat info {};
            const bool exists = ::lstat(path.c_str(), &info) == 0;
            if (held_.absent) return !exists;
            if (held_.symlink) {
                if (!exists || !S_ISLNK(info.st_mode)) return false;
                auto linked = LinkedFile::open(path);
                return linked && linked->target() == *held_.symlink && (!throughLink_ || linked->read() == held_.saved);
            }
            return exists && S_ISREG(info.st_mode) && readUntrustedFile(path) == held_.saved;
        } catch (const std::exception&) {
            return false;
        }
    }

    const DnsPlaces places_;
    std::mutex mutex_;
    std::optional<std::uint64_t> journalId_;
    ResolvConfChange held_;    // as journalled
    bool throughLink_ = true;  // the linked file's content is kept, so it may be written through
    std::string text_;
    std::shared_ptr<FileWatch> watch_;
    RewriteWindow window_{rewritesPutBack, rewriteWindow};
    std::shared_ptr<TimerSource> windowEnd_;
};

ResolvConfFileDns::ResolvConfFileDns(DnsPlaces places) : file_(std::make_shared<ResolvConfFile>(std::move(places))) {}

ResolvConfFileDns::~ResolvConfFileDns() {
    revert();
}

void ResolvConfFileDns::apply(const DnsRequest& request) {
    file_->apply(request);
}

void ResolvConfFileDns::revert() noexcept {
    file_->revert();
}

bool restoreResolvConf(const ResolvConfChange& change) noexcept {
    const auto& path = change.path;
    const auto& backup = change.backup;
    try {
        const auto limit = readLimit(change);
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno != ENOENT) {
                keptUnread(path, std::string("it cannot be looked at: ") + std::strerror(errno));
                return false;
            }
            // Nothing of the service's is left to undo; a file that was there before and has been
            // removed since stays removed, as whoever removed it wanted.
            if (!change.absent)
                resolvConfFileLog.notice(path.string() + " was removed since the tunnel replaced it; leaving it so");
            if (backup) ::unlink(backup->c_str());
            return true;
        }
        if (change.symlink && S_ISLNK(info.st_mode) && change.saved) {
            // The link is still in place: the service wrote through it (see apply), and puts the
            // linked file's old content back through it while the file still holds its own.
            auto linked = LinkedFile::open(path);
            if (linked && linked->target() == *change.symlink) {
                std::optional<std::string> content;
                try {
                    content = linked->read(limit);
                } catch (const UntrustedFileRefused& refused) {
                    keptUnread(path, std::string("the file its link leads to is not read: ") + refused.what());
                    return false;
                }
                if (isTheServices(content, change)) {
                    if (linked->othersMayChange()) {
                        resolvConfFileLog.error("The tunnel's DNS servers stay in " + linked->path().string() + ": " +
                                                *linked->othersMayChange() +
                                                ", and the service writes through a link only into a file root "
                                                "alone can change");
                        return true;
                    }
                    linked->write(*change.saved);
                    if (backup) ::unlink(backup->c_str());
                    return true;
                }
                // Another program's content, taken over while the tunnel was up, is there already.
                if (content == change.saved) return true;
            }
        }
        // The content to put back may be in place already: another program wrote it while the
        // tunnel was up, and the journal took it over. Only its form may still be to put back.
        std::optional<std::string> current;
        if (S_ISREG(info.st_mode)) {
            try {
                current = readUntrustedFile(path, limit);
            } catch (const UntrustedFileRefused& refused) {
                keptUnread(path, refused.what());
                return false;
            }
        } else if (!S_ISLNK(info.st_mode)) {
            keptUnread(path, path.string() + " is not a regular file");
            return false;
        }
        const bool services = isTheServices(current, change);
        if (!services && !(change.saved && current == change.saved)) {
            // Another program wrote the file since (another network's DNS after a reboot): its
            // content is newer than what the service kept, and stays.
            resolvConfFileLog.notice(path.string() +
                                     " was changed since the tunnel service wrote it; leaving it as it is");
            if (backup) ::unlink(backup->c_str());
            return true;
        }
        auto content = change.saved;
        bool absent = change.absent;
        if (change.pendingLink && services) {
            // Another program's link whose file did not exist yet when it was put there: that
            // file's content comes back, in the machine's form, where it exists now.
            try {
                if (auto pending = LinkedFile::leadingTo(path, *change.pendingLink).read()) {
                    content = pending;
                    absent = false;
                } else {
                    resolvConfFileLog.notice("The link " + *change.pendingLink + " another program put in place of " +
                                             path.string() +
                                             " still leads to no file; what was there before it comes back");
                }
            } catch (const std::exception& refused) {
                resolvConfFileLog.notice("The file of the link " + *change.pendingLink +
                                         " another program put in place of " + path.string() +
                                         " is not read: " + refused.what() + "; what was there before it comes back");
            }
        }
        if (absent && services) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                resolvConfFileLog.error("Cannot remove " + path.string());
                return false;
            }
            return true;
        }
        if (change.symlink) {
            auto temporary = path;
            temporary += ".brindlevpn";
            ::unlink(temporary.c_str());
            if (::symlink(change.symlink->c_str(), temporary.c_str()) != 0 ||
                ::rename(temporary.c_str(), path.c_str()) != 0) {
                ::unlink(temporary.c_str());
                resolvConfFileLog.error("Cannot put back the link " + path.string());
                return false;
            }
            return true;
        }
        if (!services) return true;
        if (!content && backup) content = readUntrustedFile(*backup);
        if (!content) {
            resolvConfFileLog.error("The saved " + path.string() + " is missing; leaving the file as it is");
            return true;
        }
        writeResolvConf(path, *content);
        if (backup) ::unlink(backup->c_str());
        return true;
    } catch (const std::exception& error) {
        resolvConfFileLog.error(std::string("Restoring ") + path.string() + " failed: " + error.what());
        return false;
    }
}

}  // namespace kelvo::tunnel::linuxnet
