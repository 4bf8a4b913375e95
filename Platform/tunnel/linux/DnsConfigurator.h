// The tunnel's DNS servers on the machine. Three ways, chosen in this order each time a tunnel
// starts (DNS managers come and go while the service runs): systemd-resolved where the machine's
// resolver goes through it (per-link servers with the match-all routing domain, gone with the
// link), resolvconf (a record of its own), or /etc/resolv.conf replaced and later restored.
// Changes outside systemd-resolved go through the change journal, so a crash never leaves them
// behind.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/tunnel/SerialQueue.h"
#include "Platform/tunnel/TimerDriver.h"
#include "Platform/tunnel/linux/ResolverUse.h"

namespace kelvo::tunnel::linuxnet {

class ChangeJournal;

struct DnsRequest {
    std::string interfaceName;
    int interfaceIndex = 0;
    std::vector<std::string> servers;
    // Domains resolved through these servers; one empty text means every domain.
    std::vector<std::string> matchDomains;
};

class DnsConfigurator {
public:
    virtual ~DnsConfigurator() = default;
    // Throws std::runtime_error when the system refuses; nothing stays applied then.
    virtual void apply(const DnsRequest& request) = 0;
    // Undoes apply. Idempotent; never throws.
    virtual void revert() noexcept = 0;
};

enum class DnsBackend { resolved, resolvconf, file };

// What the machine offers; the real probe asks the system bus, looks for the program and reads
// resolv.conf.
class DnsSystemProbe {
public:
    virtual ~DnsSystemProbe() = default;
    virtual bool resolvedRunning() const = 0;
    // Whether the machine's resolver asks systemd-resolved (see inspectResolvConf).
    virtual ResolverUse resolverUse() const = 0;
    virtual std::optional<std::filesystem::path> resolvconfProgram() const = 0;
    // Whether resolvconf's records can be written from here (a sandbox may keep its folder
    // read-only; resolvconf run by the service would fail then).
    virtual bool resolvconfRecordsWritable() const = 0;
};

class RealDnsSystemProbe final : public DnsSystemProbe {
public:
    explicit RealDnsSystemProbe(std::filesystem::path resolvConf = "/etc/resolv.conf")
        : resolvConf_(std::move(resolvConf)) {}
    bool resolvedRunning() const override;
    ResolverUse resolverUse() const override;
    std::optional<std::filesystem::path> resolvconfProgram() const override;
    bool resolvconfRecordsWritable() const override;

private:
    std::filesystem::path resolvConf_;
};

// systemd-resolved's resolvectl answering as resolvconf: it takes interface names only, never
// a record name, and keeps no records to remove.
bool isResolvedStandIn(const std::filesystem::path& program);

struct DnsChoice {
    DnsBackend backend;
    std::string reason;  // why, for the log
};
// systemd-resolved where it answers and the machine's resolver goes through it; else resolvconf
// where it can keep a record; else the file.
DnsChoice chooseDnsBackend(const DnsSystemProbe& probe);
std::optional<DnsBackend> dnsBackendNamed(const std::string& name);  // "resolved", "resolvconf", "file"
const char* dnsBackendName(DnsBackend backend);

struct DnsPlaces {
    std::shared_ptr<ChangeJournal> journal;
    std::filesystem::path stateDirectory;                   // backups of a replaced file
    std::filesystem::path resolvConf = "/etc/resolv.conf";  // the file the file backend replaces
    std::filesystem::path resolvconfProgram = "/sbin/resolvconf";
    // Where the file backend follows other programs' changes of the file while a tunnel holds it
    // (none: it does not), and the timers (and their clock) that time the bound on its answers.
    std::shared_ptr<SerialQueue> queue = nullptr;
    TimerDriver* timers = &TimerDriver::system();
};

std::unique_ptr<DnsConfigurator> makeDnsConfigurator(DnsBackend backend, const DnsPlaces& places);

using DnsConfiguratorFactory = std::function<std::unique_ptr<DnsConfigurator>()>;

// The resolv.conf text that names the servers (and, for specific match domains, searches them).
std::string resolvConfText(const DnsRequest& request);

// Runs a program (no shell, a fixed environment) with the text on its standard input; returns
// its exit status, or -1 when it could not run.
int runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::string& input);

}  // namespace kelvo::tunnel::linuxnet
