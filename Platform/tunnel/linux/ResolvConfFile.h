// DNS by resolv.conf itself: the file replaced by the tunnel's and the old one (or its link)
// kept in the change journal to put back. While the tunnel holds it, a file another program puts
// in its place (a network manager writing its servers) is taken as what comes back at the end,
// and the tunnel's servers are put back over it, a bounded number of times per window.
// resolv.conf, and above all what its link leads to, may be controlled by others: it is read and
// written as an untrusted file (UntrustedFile, LinkedFile), never waiting and never following a
// link it was not meant to.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/tunnel/linux/DnsConfigurator.h"

namespace kelvo::tunnel::linuxnet {

class ResolvConfFile;

class ResolvConfFileDns final : public DnsConfigurator {
public:
    explicit ResolvConfFileDns(DnsPlaces places);
    ~ResolvConfFileDns() override;

    void apply(const DnsRequest& request) override;
    void revert() noexcept override;

private:
    std::shared_ptr<ResolvConfFile> file_;
};

// A journalled replacement of resolv.conf: what puts the machine's file back, as its journal
// entry holds it.
struct ResolvConfChange {
    std::filesystem::path path;
    // The content that comes back (the machine's, or another program's taken over while the tunnel
    // was up); entries of earlier builds may name a copy beside the journal instead (`backup`).
    std::optional<std::string> saved;
    std::optional<std::filesystem::path> backup;
    // The link that comes back: the machine had it before the tunnel (in entries of earlier builds
    // also a link another program put there meanwhile).
    std::optional<std::string> symlink;
    bool absent = false;  // there was no file: it is removed again
    // The SHA-256 and the size of the file the service wrote. Entries of earlier builds hold no
    // size, and the oldest no digest.
    std::optional<std::string> written;
    std::optional<std::size_t> writtenSize;
    // A link another program put in the file's place whose file did not exist yet: that file's
    // content, read once it exists, is what comes back (as a regular file, the machine's form).
    std::optional<std::string> pendingLink;

    bool operator==(const ResolvConfChange&) const = default;

    // The journal entry's form and back; from() throws std::exception on an entry it cannot read.
    nlohmann::ordered_json entry() const;
    static ResolvConfChange from(const nlohmann::ordered_json& entry);
};

// The undo of a journalled resolv.conf, also used by the replay at start; false when the change
// must be tried again later. A file that did not exist before (`absent`) is removed again; a
// replaced one gets its old content back; a link comes back as the link. Only while the file still
// holds what the service wrote: the content of the digest `written` (read up to no less than the
// size the service wrote), or, in entries without a digest, a text under the service's own
// heading; or exactly `saved` (another program's file, taken over while the tunnel was up: it
// stays, and only a link comes back in its place). A file another program changed otherwise or
// removed since is left as it is (and logged); the change then counts as undone. A file that
// cannot be read (larger than the bound, not a regular file) is left as it is and its change kept
// for a later attempt, with the reason in the log. A linked file is written back only where root
// alone can change it.
bool restoreResolvConf(const ResolvConfChange& change) noexcept;

}  // namespace kelvo::tunnel::linuxnet
