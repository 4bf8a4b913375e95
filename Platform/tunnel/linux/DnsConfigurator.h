// The tunnel's DNS servers on the machine. Three ways, chosen in this order each time a tunnel
// starts (DNS managers come and go while the service runs): systemd-resolved (per-link servers
// with the match-all routing domain, gone with the link), resolvconf (a record of its own), or
// /etc/resolv.conf replaced and later restored. Changes outside systemd-resolved go through the
// change journal, so a crash never leaves them behind.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/Clock.h"
#include "Platform/tunnel/SerialQueue.h"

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

// What the machine offers; the real probe asks the system bus and looks for the program.
class DnsSystemProbe {
public:
    virtual ~DnsSystemProbe() = default;
    virtual bool resolvedRunning() const = 0;
    virtual std::optional<std::filesystem::path> resolvconfProgram() const = 0;
    // Whether resolvconf's records can be written from here (a sandbox may keep its folder
    // read-only; resolvconf run by the service would fail then).
    virtual bool resolvconfRecordsWritable() const = 0;
};

class RealDnsSystemProbe final : public DnsSystemProbe {
public:
    bool resolvedRunning() const override;
    std::optional<std::filesystem::path> resolvconfProgram() const override;
    bool resolvconfRecordsWritable() const override;
};

// systemd-resolved's resolvectl answering as resolvconf: it takes interface names only, never
// a record name, and keeps no records to remove.
bool isResolvedStandIn(const std::filesystem::path& program);

struct DnsChoice {
    DnsBackend backend;
    std::string reason;  // why, for the log
};
DnsChoice chooseDnsBackend(const DnsSystemProbe& probe);
std::optional<DnsBackend> dnsBackendNamed(const std::string& name);  // "resolved", "resolvconf", "file"
const char* dnsBackendName(DnsBackend backend);

struct DnsPlaces {
    std::shared_ptr<ChangeJournal> journal;
    std::filesystem::path stateDirectory;                   // backups of a replaced file
    std::filesystem::path resolvConf = "/etc/resolv.conf";  // the file the file backend replaces
    std::filesystem::path resolvconfProgram = "/sbin/resolvconf";
    // Where the file backend follows other programs' changes of the file while a tunnel holds it
    // (none: it does not), and the clock that times their rewrites.
    std::shared_ptr<SerialQueue> queue = nullptr;
    const Clock* clock = &Clock::system();
};

std::unique_ptr<DnsConfigurator> makeDnsConfigurator(DnsBackend backend, const DnsPlaces& places);

using DnsConfiguratorFactory = std::function<std::unique_ptr<DnsConfigurator>()>;

// The resolv.conf text that names the servers (and, for specific match domains, searches them).
std::string resolvConfText(const DnsRequest& request);

// Undo steps of the journalled DNS changes, also used by the replay at start; false when the
// change must be tried again later. A record that no resolvconf on the machine can remove any
// more (it is gone, or systemd-resolved's stand-in took its place) counts as removed, with a notice.
bool removeResolvconfRecord(const std::filesystem::path& program, const std::string& record) noexcept;
// A file that did not exist before (`absent`) is removed again; a replaced one gets its old
// content back, `saved` or, in entries written by earlier versions, the file at `backup`; a link
// (`symlinkTarget`) comes back as the link. Only while the file still holds what the service
// wrote: the content whose SHA-256 is `writtenDigest`, or, in entries without one, a text under
// the service's own heading; or exactly `saved` (another program's file, taken over while the
// tunnel was up: it stays, and only a link comes back in its place). A file another program
// changed otherwise or removed since is left as it is (and logged); the change then counts as
// undone.
bool restoreResolvConf(const std::filesystem::path& path, const std::optional<std::string>& saved,
                       const std::optional<std::filesystem::path>& backup,
                       const std::optional<std::string>& symlinkTarget, bool absent,
                       const std::optional<std::string>& writtenDigest) noexcept;

// Runs a program (no shell, a fixed environment) with the text on its standard input; returns
// its exit status, or -1 when it could not run.
int runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::string& input);

}  // namespace kelvo::tunnel::linuxnet
