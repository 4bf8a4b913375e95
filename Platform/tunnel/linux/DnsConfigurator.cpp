#include "Platform/tunnel/linux/DnsConfigurator.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Platform/core/Crypto.h"
#include "Platform/core/Log.h"
#include "Platform/tunnel/linux/ChangeJournal.h"
#include "Platform/tunnel/linux/FileWatch.h"
#include "Platform/tunnel/linux/ResolvedDns.h"
#include "Platform/tunnel/service/StateFile.h"

extern char** environ;

namespace kelvo::tunnel::linuxnet {

namespace {

const log::Logger dnsConfiguratorLog("org.brindlevpn.BrindleVPN.tunnel", "DNS");

// Where resolvconf keeps its records.
constexpr const char* resolvconfFolder = "/run/resolvconf";

// The first line of every resolv.conf the service writes, before the device's name.
const std::string serviceHeading = "# Written by the Brindle VPN tunnel service for ";

bool isExecutable(const std::filesystem::path& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

// A record with resolvconf, named after the TUN device so resolvconf's interface order ranks it
// with other tunnels.
class ResolvconfDns final : public DnsConfigurator {
public:
    explicit ResolvconfDns(DnsPlaces places) : places_(std::move(places)) {}
    ~ResolvconfDns() override { revert(); }

    void apply(const DnsRequest& request) override {
        revert();
        auto record = request.interfaceName + ".brindlevpn";
        int status = runProgram(places_.resolvconfProgram, {"-a", record}, resolvConfText(request));
        if (status != 0) {
            // Whatever a failing resolvconf kept of the record goes at once; nothing is journalled,
            // so no entry is left that asks for a removal again at every start.
            runProgram(places_.resolvconfProgram, {"-d", record}, "");
            throw std::runtime_error("resolvconf refused the tunnel's DNS servers (status " + std::to_string(status) +
                                     ")");
        }
        // Journalled once it is made. Data only: whoever undoes the entry runs its own
        // resolvconf, never a program the file names.
        nlohmann::ordered_json change = {{"kind", "resolvconf"}, {"record", record}};
        try {
            journalId_ = places_.journal->record(change);
        } catch (...) {
            removeResolvconfRecord(places_.resolvconfProgram, record);
            throw;
        }
        record_ = record;
    }

    void revert() noexcept override {
        if (!journalId_) return;
        if (removeResolvconfRecord(places_.resolvconfProgram, record_)) {
            places_.journal->forget(*journalId_);
        }
        journalId_.reset();
    }

private:
    DnsPlaces places_;
    std::optional<std::uint64_t> journalId_;
    std::string record_;
};

// The file a link leads to, read; none when the link leads nowhere.
std::optional<std::string> readLinkedFile(const std::filesystem::path& link) {
    std::error_code error;
    auto linked = std::filesystem::canonical(link, error);
    if (error) return std::nullopt;
    return readStateFile(linked);
}

// Over a symbolic link or a plain file: a new file renamed into place. Where the file is a mount
// point (a container's, or a network namespace's bind mount), or its folder is read-only around
// a writable file, it is rewritten in place (through its link, if it is one).
void replaceFile(const std::filesystem::path& path, const std::string& content,
                 StateFileSafety safety = StateFileSafety::powerLoss) {
    auto temporary = path;
    temporary += ".brindlevpn";
    try {
        writeStateFile(temporary, content, 0644, safety);
        if (::rename(temporary.c_str(), path.c_str()) == 0) return;
    } catch (const std::exception&) {
    }
    ::unlink(temporary.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + path.string());
}

// While a tunnel holds the file, another program rewriting it in reply to the service's own
// (each time it is put back) would start an endless exchange: past this many rewrites within
// the window, the service leaves the file to that program until the tunnel ends.
constexpr std::size_t rewritesPutBack = 5;
constexpr std::chrono::seconds rewriteWindow{30};

// Replaces the resolv.conf file and keeps the old one (or its symbolic link) to put back. While
// the tunnel holds it, a file another program puts in its place (a network manager writing its
// servers) is taken as what comes back at the end, and the tunnel's servers are put back over it.
// Shared with the watch's handler, which runs on the places' queue.
class ResolvConfFile final : public std::enable_shared_from_this<ResolvConfFile> {
public:
    explicit ResolvConfFile(DnsPlaces places) : places_(std::move(places)) {}

    void apply(const DnsRequest& request) {
        std::lock_guard lock(mutex_);
        revertHeld();
        const auto& path = places_.resolvConf;
        std::optional<std::string> symlinkTarget;
        std::optional<std::string> saved;
        bool absent = false;
        std::error_code error;
        if (std::filesystem::is_symlink(path, error)) {
            symlinkTarget = std::filesystem::read_symlink(path, error).string();
            if (error) throw std::runtime_error("cannot read the link " + path.string());
            // Where the folder is read-only around a writable file (the service's sandbox), the
            // link cannot be replaced and the linked file is written through it: its content is
            // kept to put back the same way.
            saved = readLinkedFile(path);
        } else {
            saved = readStateFile(path);
            absent = !saved;
        }
        // The old file travels inside the journal entry (Base64: it need not be UTF-8), so one
        // flushed write keeps both the change and what undoes it.
        // So is the digest of what replaces it: the old file goes back only over the service's own.
        text_ = resolvConfText(request);
        written_ = crypto::sha256Hex(text_);
        journalId_ = places_.journal->record(change(saved, symlinkTarget, absent));
        saved_ = saved;
        symlink_ = symlinkTarget;
        absent_ = absent;
        try {
            // The journal entry with the old file is on disk already, so a power cut at any point
            // from here is undone at the next start: the new file itself needs no flush.
            replaceFile(path, text_, StateFileSafety::crash);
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
        if (!symlinkTarget)
            dnsConfiguratorLog.notice("Replaced " + path.string() + " with the tunnel's DNS servers");
        else if (std::filesystem::is_symlink(path, error))
            dnsConfiguratorLog.notice("Wrote the tunnel's DNS servers through the link " + path.string() + " to " +
                                      *symlinkTarget);
        else
            dnsConfiguratorLog.notice("Replaced the link " + path.string() + " to " + *symlinkTarget +
                                      " with the tunnel's DNS servers; the link comes back when the tunnel ends");
        watch();
    }

    void revert() noexcept {
        std::lock_guard lock(mutex_);
        revertHeld();
    }

private:
    nlohmann::ordered_json change(const std::optional<std::string>& saved, const std::optional<std::string>& symlink,
                                  bool absent) const {
        nlohmann::ordered_json entry = {
            {"kind", "resolvConfFile"}, {"path", places_.resolvConf.string()}, {"written", *written_}};
        if (saved) entry["saved"] = crypto::base64(asBytes(*saved));
        if (symlink) entry["symlink"] = *symlink;
        if (absent) entry["absent"] = true;
        return entry;
    }

    void revertHeld() noexcept {
        stopWatching();
        if (!journalId_) return;
        // What another program wrote since the last look is what goes back.
        try {
            takeOver();
        } catch (const std::exception& error) {
            dnsConfiguratorLog.error("Reading " + places_.resolvConf.string() + " failed: " + error.what());
        }
        if (restoreResolvConf(places_.resolvConf, saved_, std::nullopt, symlink_, absent_, written_))
            places_.journal->forget(*journalId_);
        journalId_.reset();
    }

    // The folder of the file is watched (and, where the service wrote through a link, the linked
    // file's folder as well), on the places' queue.
    void watch() {
        if (!places_.queue) return;
        const auto& path = places_.resolvConf;
        std::vector<std::filesystem::path> files{path};
        std::error_code error;
        if (std::filesystem::is_symlink(path, error)) {
            auto linked = std::filesystem::canonical(path, error);
            if (!error) files.push_back(linked);
        }
        rewrites_.clear();
        try {
            std::weak_ptr<ResolvConfFile> weak = weak_from_this();
            watch_ = FileWatch::make(places_.queue, files, [weak] {
                if (auto self = weak.lock()) self->changed();
            });
        } catch (const std::exception& failure) {
            dnsConfiguratorLog.error("Changes of " + path.string() +
                                     " by other programs are not followed: " + failure.what());
        }
    }

    void stopWatching() noexcept {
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
    // tunnel puts back and journalled: a regular file's content (put back in the form the
    // desktop had: its link where there was one, the content then being the linked file's), or
    // a link with its linked file's content. False while the file is the service's, and when it
    // is gone (a program that removes it is left to write its new one).
    bool takeOver() {
        const auto& path = places_.resolvConf;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return false;
        std::optional<std::string> content;
        std::optional<std::string> symlink = symlink_;
        if (S_ISLNK(info.st_mode)) {
            std::error_code error;
            auto target = std::filesystem::read_symlink(path, error);
            if (error) return false;
            symlink = target.string();
            content = readLinkedFile(path);
        } else if (S_ISREG(info.st_mode)) {
            content = readStateFile(path);
        } else {
            return false;
        }
        if (content && crypto::sha256Hex(*content) == *written_) return false;
        if (content == saved_ && symlink == symlink_ && !absent_) return true;  // journalled already
        places_.journal->update(*journalId_, change(content, symlink, false));
        saved_ = content;
        symlink_ = symlink;
        absent_ = false;
        return true;
    }

    // A change reported by the watch, on the queue.
    void changed() {
        std::lock_guard lock(mutex_);
        if (!watch_ || !journalId_) return;
        const auto& path = places_.resolvConf;
        try {
            if (!takeOver()) return;
        } catch (const std::exception& error) {
            dnsConfiguratorLog.error("Another program changed " + path.string() +
                                     ", and what it wrote cannot be kept: " + error.what() +
                                     "; it is left as it is until the tunnel ends");
            stopWatching();
            return;
        }
        const auto now = places_.clock->monotonic();
        while (!rewrites_.empty() && now - rewrites_.front() >= rewriteWindow) rewrites_.pop_front();
        if (rewrites_.size() >= rewritesPutBack) {
            dnsConfiguratorLog.error("Another program rewrites " + path.string() +
                                     " each time the tunnel's DNS servers are put back; it is left as that program "
                                     "wrote it until the tunnel ends");
            stopWatching();
            return;
        }
        rewrites_.push_back(now);
        try {
            replaceFile(path, text_, StateFileSafety::crash);
            dnsConfiguratorLog.notice("Another program replaced " + path.string() +
                                      " while the tunnel is up; the tunnel's DNS servers are put back, and its file "
                                      "comes back when the tunnel ends");
        } catch (const std::exception& error) {
            dnsConfiguratorLog.error("Another program replaced " + path.string() +
                                     ", and the tunnel's DNS servers cannot be put back: " + error.what());
        }
    }

    // The file (or its link and the linked file) still as apply found it.
    bool asFound() const noexcept {
        try {
            const auto& path = places_.resolvConf;
            std::error_code error;
            const auto status = std::filesystem::symlink_status(path, error);
            if (absent_) return !std::filesystem::exists(status);
            if (symlink_)
                return std::filesystem::is_symlink(status) &&
                       std::filesystem::read_symlink(path, error).string() == *symlink_ && !error &&
                       readLinkedFile(path) == saved_;
            return std::filesystem::is_regular_file(status) && readStateFile(path) == saved_;
        } catch (const std::exception&) {
            return false;
        }
    }

    const DnsPlaces places_;
    std::mutex mutex_;
    std::optional<std::uint64_t> journalId_;
    std::optional<std::string> saved_;
    std::optional<std::string> symlink_;
    bool absent_ = false;
    std::string text_;
    std::optional<std::string> written_;
    std::shared_ptr<FileWatch> watch_;
    std::deque<Clock::Duration> rewrites_;  // when the tunnel's servers were put back, in the window
};

class ResolvConfFileDns final : public DnsConfigurator {
public:
    explicit ResolvConfFileDns(DnsPlaces places) : file_(std::make_shared<ResolvConfFile>(std::move(places))) {}
    ~ResolvConfFileDns() override { revert(); }

    void apply(const DnsRequest& request) override { file_->apply(request); }
    void revert() noexcept override { file_->revert(); }

private:
    std::shared_ptr<ResolvConfFile> file_;
};

// Whether the file still holds what the service wrote: the content of the digest, or (an entry
// of a build that kept no digest) the heading the service writes first. A link, or a file
// another program wrote since, is not the service's.
bool holdsWhatTheServiceWrote(const std::filesystem::path& path, const std::optional<std::string>& writtenDigest) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    auto content = readStateFile(path);
    if (!content) return false;
    if (writtenDigest) return crypto::sha256Hex(*content) == *writtenDigest;
    return content->starts_with(serviceHeading);
}

// Whether the path is a regular file (no link) with exactly this content.
bool holdsContent(const std::filesystem::path& path, const std::string& content) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return readStateFile(path) == content;
}

}  // namespace

bool RealDnsSystemProbe::resolvedRunning() const {
    return systemdResolvedRunning();
}

std::optional<std::filesystem::path> RealDnsSystemProbe::resolvconfProgram() const {
    for (const char* candidate : {"/usr/sbin/resolvconf", "/sbin/resolvconf"})
        if (isExecutable(candidate)) return std::filesystem::path(candidate);
    return std::nullopt;
}

bool RealDnsSystemProbe::resolvconfRecordsWritable() const {
    // A folder resolvconf has yet to make is made where /run is writable.
    if (::access(resolvconfFolder, W_OK) == 0) return true;
    return errno == ENOENT && ::access("/run", W_OK) == 0;
}

bool isResolvedStandIn(const std::filesystem::path& program) {
    std::error_code error;
    auto real = std::filesystem::canonical(program, error);
    return !error && real.filename() == "resolvectl";
}

DnsChoice chooseDnsBackend(const DnsSystemProbe& probe) {
    if (probe.resolvedRunning()) return {DnsBackend::resolved, "systemd-resolved answers on the system bus"};
    auto program = probe.resolvconfProgram();
    if (!program)
        return {DnsBackend::file, "systemd-resolved does not answer on the system bus and resolvconf is not installed"};
    if (isResolvedStandIn(*program))
        return {DnsBackend::file, program->string() +
                                      " is systemd-resolved's resolvectl, and systemd-resolved does not answer on "
                                      "the system bus"};
    if (!probe.resolvconfRecordsWritable())
        return {DnsBackend::file,
                std::string("resolvconf's folder ") + resolvconfFolder + " cannot be written by the service here"};
    return {DnsBackend::resolvconf, "resolvconf is installed"};
}

std::optional<DnsBackend> dnsBackendNamed(const std::string& name) {
    if (name == "resolved") return DnsBackend::resolved;
    if (name == "resolvconf") return DnsBackend::resolvconf;
    if (name == "file") return DnsBackend::file;
    return std::nullopt;
}

const char* dnsBackendName(DnsBackend backend) {
    switch (backend) {
        case DnsBackend::resolved: return "resolved";
        case DnsBackend::resolvconf: return "resolvconf";
        case DnsBackend::file: return "file";
    }
    return "";
}

std::unique_ptr<DnsConfigurator> makeDnsConfigurator(DnsBackend backend, const DnsPlaces& places) {
    switch (backend) {
        case DnsBackend::resolved: return std::make_unique<ResolvedDns>();
        case DnsBackend::resolvconf: return std::make_unique<ResolvconfDns>(places);
        case DnsBackend::file: return std::make_unique<ResolvConfFileDns>(places);
    }
    return nullptr;
}

std::string resolvConfText(const DnsRequest& request) {
    std::string text = serviceHeading + request.interfaceName + "\n";
    for (const auto& server : request.servers) text += "nameserver " + server + "\n";
    std::string search;
    for (const auto& domain : request.matchDomains)
        if (!domain.empty()) search += " " + domain;
    if (!search.empty()) text += "search" + search + "\n";
    return text;
}

bool removeResolvconfRecord(const std::filesystem::path& program, const std::string& record) noexcept {
    try {
        if (!isExecutable(program)) return true;  // resolvconf is gone, and its records with it
        if (isResolvedStandIn(program)) {
            // resolvconf made way for systemd-resolved, which took none of its records over: no
            // later attempt could succeed.
            dnsConfiguratorLog.notice("The resolvconf record " + record + " is dropped: " + program.string() +
                                      " is systemd-resolved's resolvectl now, which keeps no such records");
            return true;
        }
        int status = runProgram(program, {"-d", record}, "");
        if (status != 0) dnsConfiguratorLog.error("resolvconf could not remove " + record);
        return status == 0;
    } catch (const std::exception& error) {
        dnsConfiguratorLog.error(std::string("Removing the resolvconf record failed: ") + error.what());
        return false;
    }
}

bool restoreResolvConf(const std::filesystem::path& path, const std::optional<std::string>& saved,
                       const std::optional<std::filesystem::path>& backup,
                       const std::optional<std::string>& symlinkTarget, bool absent,
                       const std::optional<std::string>& writtenDigest) noexcept {
    try {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
            // Nothing of the service's is left to undo; a file that was there before and has been
            // removed since stays removed, as whoever removed it wanted.
            if (!absent)
                dnsConfiguratorLog.notice(path.string() + " was removed since the tunnel replaced it; leaving it so");
            if (backup) ::unlink(backup->c_str());
            return true;
        }
        if (symlinkTarget && S_ISLNK(info.st_mode) && saved) {
            // The link is still in place: the service wrote through it (see apply), and puts the
            // linked file's old content back through it while the file still holds its own.
            std::error_code error;
            auto target = std::filesystem::read_symlink(path, error);
            auto linked = error ? std::filesystem::path() : std::filesystem::canonical(path, error);
            if (!error && target == *symlinkTarget && holdsWhatTheServiceWrote(linked, writtenDigest)) {
                replaceFile(linked, *saved);
                if (backup) ::unlink(backup->c_str());
                return true;
            }
            // Another program's content, taken over while the tunnel was up, is there already.
            if (!error && target == *symlinkTarget && holdsContent(linked, *saved)) return true;
        }
        // The content to put back may be in place already: another program wrote it while the
        // tunnel was up, and the journal took it over. Only its form may still be to put back.
        const bool services = holdsWhatTheServiceWrote(path, writtenDigest);
        if (!services && !(saved && holdsContent(path, *saved))) {
            // Another program wrote the file since (another network's DNS after a reboot): its
            // content is newer than what the service kept, and stays.
            dnsConfiguratorLog.notice(path.string() +
                                      " was changed since the tunnel service wrote it; leaving it as it is");
            if (backup) ::unlink(backup->c_str());
            return true;
        }
        if (absent && services) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                dnsConfiguratorLog.error("Cannot remove " + path.string());
                return false;
            }
            return true;
        }
        if (symlinkTarget) {
            auto temporary = path;
            temporary += ".brindlevpn";
            ::unlink(temporary.c_str());
            if (::symlink(symlinkTarget->c_str(), temporary.c_str()) != 0 ||
                ::rename(temporary.c_str(), path.c_str()) != 0) {
                ::unlink(temporary.c_str());
                dnsConfiguratorLog.error("Cannot put back the link " + path.string());
                return false;
            }
            return true;
        }
        if (!services) return true;
        auto content = saved;
        if (!content && backup) content = readStateFile(*backup);
        if (!content) {
            dnsConfiguratorLog.error("The saved " + path.string() + " is missing; leaving the file as it is");
            return true;
        }
        replaceFile(path, *content);
        if (backup) ::unlink(backup->c_str());
        return true;
    } catch (const std::exception& error) {
        dnsConfiguratorLog.error(std::string("Restoring ") + path.string() + " failed: " + error.what());
        return false;
    }
}

int runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::string& input) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
    std::vector<std::string> argvStrings{program.string()};
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {path.data(), nullptr};
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[0]);
    if (spawned != 0) {
        ::close(pipeFds[1]);
        return -1;
    }
    // The child may not read at all: a closed pipe must end the writing, not the process. SIGPIPE
    // is held back on this thread meanwhile, and one it raised is taken before it is let through.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    bool broken = false;
    std::size_t written = 0;
    while (written < input.size()) {
        auto n = ::write(pipeFds[1], input.data() + written, input.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            broken = n < 0 && errno == EPIPE;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(pipeFds[1]);
    if (broken && !sigismember(&previous, SIGPIPE)) {
        timespec none{0, 0};
        while (::sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kelvo::tunnel::linuxnet
