#include "Platform/tunnel/linux/ResolvconfDns.h"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Platform/core/Log.h"
#include "Platform/tunnel/linux/ChangeJournal.h"
#include "Platform/tunnel/linux/DnsBounds.h"

namespace kelvo::tunnel::linuxnet {

namespace {

const log::Logger resolvconfDnsLog("org.brindlevpn.BrindleVPN.tunnel", "DNS");

}  // namespace

void ResolvconfDns::apply(const DnsRequest& request) {
    revert();
    auto record = request.interfaceName + ".brindlevpn";
    // resolvconf writes the record's lines into resolv.conf: only what the resolver reads.
    const auto text = resolvConfText(boundedRequest(request, resolvConfBounds, "The resolvconf record " + record));
    int status = runProgram(places_.resolvconfProgram, {"-a", record}, text);
    if (status != 0) {
        // Whatever a failing resolvconf kept of the record goes at once; nothing is journalled,
        // so no entry is left that asks for a removal again at every start.
        runProgram(places_.resolvconfProgram, {"-d", record}, "");
        throw std::runtime_error("resolvconf refused the tunnel's DNS servers (status " + std::to_string(status) + ")");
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

void ResolvconfDns::revert() noexcept {
    if (!journalId_) return;
    if (removeResolvconfRecord(places_.resolvconfProgram, record_)) places_.journal->forget(*journalId_);
    journalId_.reset();
}

bool removeResolvconfRecord(const std::filesystem::path& program, const std::string& record) noexcept {
    try {
        if (::access(program.c_str(), X_OK) != 0) return true;  // resolvconf is gone, and its records with it
        if (isResolvedStandIn(program)) {
            // resolvconf made way for systemd-resolved, which took none of its records over: no
            // later attempt could succeed.
            resolvconfDnsLog.notice("The resolvconf record " + record + " is dropped: " + program.string() +
                                    " is systemd-resolved's resolvectl now, which keeps no such records");
            return true;
        }
        int status = runProgram(program, {"-d", record}, "");
        if (status != 0) resolvconfDnsLog.error("resolvconf could not remove " + record);
        return status == 0;
    } catch (const std::exception& error) {
        resolvconfDnsLog.error(std::string("Removing the resolvconf record failed: ") + error.what());
        return false;
    }
}

}  // namespace kelvo::tunnel::linuxnet
