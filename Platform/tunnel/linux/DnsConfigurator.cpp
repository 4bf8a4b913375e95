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
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Platform/core/Crypto.h"
#include "Platform/core/Log.h"
#include "Platform/tunnel/linux/ChangeJournal.h"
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

// Replaces the resolv.conf file and keeps the old one (or its symbolic link) to put back.
class ResolvConfFileDns final : public DnsConfigurator {
public:
    explicit ResolvConfFileDns(DnsPlaces places) : places_(std::move(places)) {}
    ~ResolvConfFileDns() override { revert(); }

    void apply(const DnsRequest& request) override {
        revert();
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
        const auto text = resolvConfText(request);
        const auto written = crypto::sha256Hex(text);
        nlohmann::ordered_json change = {{"kind", "resolvConfFile"}, {"path", path.string()}, {"written", written}};
        if (saved) change["saved"] = crypto::base64(asBytes(*saved));
        if (symlinkTarget) change["symlink"] = *symlinkTarget;
        if (absent) change["absent"] = true;
        journalId_ = places_.journal->record(change);
        saved_ = saved;
        symlink_ = symlinkTarget;
        absent_ = absent;
        written_ = written;
        try {
            // The journal entry with the old file is on disk already, so a power cut at any point
            // from here is undone at the next start: the new file itself needs no flush.
            replaceFile(path, text, StateFileSafety::crash);
        } catch (...) {
            if (asFound()) {
                // Nothing was changed: the entry goes without an undo, which would only report
                // the untouched file as changed by somebody else.
                places_.journal->forget(*journalId_);
                journalId_.reset();
            } else {
                revert();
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
    }

    void revert() noexcept override {
        if (!journalId_) return;
        if (restoreResolvConf(places_.resolvConf, saved_, std::nullopt, symlink_, absent_, written_))
            places_.journal->forget(*journalId_);
        journalId_.reset();
    }

    // Over a symbolic link or a plain file: a new file renamed into place. Where the file is a
    // mount point (a container's, or a network namespace's bind mount), it is rewritten in place.
    static void replaceFile(const std::filesystem::path& path, const std::string& content,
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

private:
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

    DnsPlaces places_;
    std::optional<std::uint64_t> journalId_;
    std::optional<std::string> saved_;
    std::optional<std::string> symlink_;
    bool absent_ = false;
    std::optional<std::string> written_;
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
                ResolvConfFileDns::replaceFile(linked, *saved);
                if (backup) ::unlink(backup->c_str());
                return true;
            }
        }
        if (!holdsWhatTheServiceWrote(path, writtenDigest)) {
            // Another program wrote the file since (another network's DNS after a reboot): its
            // content is newer than what the service kept, and stays.
            dnsConfiguratorLog.notice(path.string() +
                                      " was changed since the tunnel service wrote it; leaving it as it is");
            if (backup) ::unlink(backup->c_str());
            return true;
        }
        if (absent) {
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
        auto content = saved;
        if (!content && backup) content = readStateFile(*backup);
        if (!content) {
            dnsConfiguratorLog.error("The saved " + path.string() + " is missing; leaving the file as it is");
            return true;
        }
        ResolvConfFileDns::replaceFile(path, *content);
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
