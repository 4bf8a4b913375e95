/*
 * Picks and builds a DNS backend and runs helper programs. chooseDnsBackend asks a DnsSystemProbe
 * in a fixed order (resolved, then resolvconf, else the file) and builds the reason text as it
 * goes. makeDnsConfigurator turns the choice into its configurator with the given places.
 * runProgram spawns a program with the given text on its standard input and waits for its exit
 * status.
 */
#include "Platform/tunnel/linux/DnsConfigurator.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>
#include <cerrno>
#include <csignal>

#include "Platform/tunnel/linux/ResolvConfFile.h"
#include "Platform/tunnel/linux/ResolvconfDns.h"
#include "Platform/tunnel/linux/ResolvedDns.h"

extern char** environ;

namespace kelvo::tunnel::linuxnet {

namespace {

// Where resolvconf keeps its records.
constexpr const char* resolvconfFolder = "/run/resolvconf";

}  // namespace

bool RealDnsSystemProbe::resolvedRunning() const {
    return systemdResolvedRunning();
}

ResolverUse RealDnsSystemProbe::resolverUse() const {
    return inspectResolvConf(resolvConf_);
}

std::optional<std::filesystem::path> RealDnsSystemProbe::resolvconfProgram() const {
    // The first of the two paths that is executable wins.
    for (const char* candidate : {"/usr/sbin/resolvconf", "/sbin/resolvconf"})
        if (::access(candidate, X_OK) == 0) return std::filesystem::path(candidate);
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
    const bool resolved = probe.resolvedRunning();
    std::string notResolved;
    if (resolved) {
        // Servers set in systemd-resolved reach only programs whose resolv.conf leads to it.
        auto use = probe.resolverUse();
        if (use.throughResolved)
            return {DnsBackend::resolved, "systemd-resolved answers on the system bus and " + use.description};
        // Kept as a prefix, so each later reason also says why systemd-resolved was passed over.
        notResolved = "systemd-resolved answers on the system bus, but the machine's resolver does not ask it: " +
                      use.description + "; ";
    }
    auto program = probe.resolvconfProgram();
    if (!program)
        return {DnsBackend::file, resolved ? notResolved + "resolvconf is not installed"
                                           : "systemd-resolved does not answer on the system bus and resolvconf is "
                                             "not installed"};
    // resolvectl keeps no records of its own, so the file backend is used.
    if (isResolvedStandIn(*program))
        return {DnsBackend::file,
                resolved ? notResolved + program->string() + " is systemd-resolved's resolvectl"
                         : program->string() +
                               " is systemd-resolved's resolvectl, and systemd-resolved does not answer on the "
                               "system bus"};
    if (!probe.resolvconfRecordsWritable())
        return {DnsBackend::file,
                notResolved + "resolvconf's folder " + resolvconfFolder + " cannot be written by the service here"};
    return {DnsBackend::resolvconf, notResolved + "resolvconf is installed"};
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
    // Reached only for a value outside the enum; makeDnsConfigurator returns nullptr in that case.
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

int runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::string& input) {
    int pipeFds[2];
    // O_CLOEXEC keeps the write end out of the child, so the child sees end of input once the
    // parent closes it. The dup2 onto standard input gives the read end a descriptor that survives
    // exec.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
    std::vector<std::string> argvStrings{program.string()};
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child gets only this PATH and none of the service's environment.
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
            // A write that returns zero ends the loop without counting as a broken pipe.
            broken = n < 0 && errno == EPIPE;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(pipeFds[1]);
    // Only when SIGPIPE was unblocked before: a pending one is taken now with a zero timeout, so
    // restoring the mask does not deliver it. A caller that had it blocked keeps it pending.
    if (broken && !sigismember(&previous, SIGPIPE)) {
        timespec none{0, 0};
        while (::sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    int status = 0;
    // Waits even after a broken pipe, so the child is reaped; a child ended by a signal gives -1,
    // like a failed spawn.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kelvo::tunnel::linuxnet
