// The tunnel service's connection diagnostics, kept per user: each tunnel's events go to the files
// of the uid that owns its configuration, in a folder only root reaches (diagnostics/<uid>/ in the
// state directory, 0700, its files 0600), with the recorder's rotation and size bounds. A user
// reads the lines of its own tunnels only, through the socket; nothing here lies where a member of
// the group could write. The folders are reached from the state directory's open descriptor, never
// by path: a folder renamed or swapped in above it leads no record elsewhere.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KelvoCore/ConnectionDiagnostics.h"
#include "Platform/tunnel/service/StateDirectory.h"

namespace kelvo {

class TunnelDiagnostics {
public:
    // `state` is the service's state directory, which only root may write.
    explicit TunnelDiagnostics(std::shared_ptr<const tunnel::StateDirectory> state, std::int64_t limit = 524288);

    TunnelDiagnostics(const TunnelDiagnostics&) = delete;
    TunnelDiagnostics& operator=(const TunnelDiagnostics&) = delete;

    // The recorder of the owner's tunnels ("tunnel" role); lives as long as this object.
    ConnectionDiagnostics& of(uid_t owner);
    // The owner's lines of one generation (0 the current file, 1-3 older), in the export's form;
    // at most the recorder's limit of the file is read. Throws PlatformError for a read failure.
    std::vector<std::string> lines(uid_t owner, int generation);

private:
    std::mutex mutex_;
    // Open as long as the recorders, which use its descriptor.
    std::shared_ptr<const tunnel::StateDirectory> state_;
    std::int64_t limit_;
    std::map<uid_t, std::unique_ptr<ConnectionDiagnostics>> recorders_;
};

}  // namespace kelvo
