// DNS by resolv.conf itself: the file replaced by the tunnel's and the old one (or its link)
// kept in the change journal to put back. While the tunnel holds it, a file another program puts
// in its place (a network manager writing its servers) is taken as what comes back at the end,
// and the tunnel's servers are put back over it, a bounded number of times per window.
// resolv.conf, and above all what its link leads to, may be controlled by others: it is read and
// written as an untrusted file (UntrustedFile, LinkedFile), never waiting and never following a
// link it was not meant to.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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

// The undo of a journalled resolv.conf, also used by the replay at start; false when the change
// must be tried again later. A file that did not exist before (`absent`) is removed again; a
// replaced one gets its old content back, `saved` or, in entries written by earlier versions,
// the file at `backup`; a link (`symlinkTarget`: the machine had it before the tunnel, or, in
// entries of earlier builds, another program put it there meanwhile) comes back as the link.
// Only while the file still holds what the service wrote: the content whose SHA-256 is
// `writtenDigest`, or, in entries without one, a text under the service's own heading; or
// exactly `saved` (another program's file, taken over while the tunnel was up: it stays, and only
// a link comes back in its place). A file another program changed otherwise or removed since is
// left as it is (and logged); the change then counts as undone. A linked file is written back
// only where root alone can change it.
bool restoreResolvConf(const std::filesystem::path& path, const std::optional<std::string>& saved,
                       const std::optional<std::filesystem::path>& backup,
                       const std::optional<std::string>& symlinkTarget, bool absent,
                       const std::optional<std::string>& writtenDigest) noexcept;

}  // namespace kelvo::tunnel::linuxnet
