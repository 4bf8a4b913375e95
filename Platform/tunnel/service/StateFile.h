// Files of the service's state directory: written whole (a temporary file, flushed, then renamed
// over the old one) so a crash leaves either the old or the new content, never a mix.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/tunnel/service/StateDirectory.h"

namespace kelvo::tunnel {

// Where a state file lives: a name in the service's open state directory, or a path (its folder
// is then looked up anew at each access).
class StateFilePlace {
public:
    StateFilePlace(std::filesystem::path path);  // NOLINT: a path names a place as it is
    StateFilePlace(std::shared_ptr<const StateDirectory> directory, std::string name);

    // The file's path, for messages.
    std::filesystem::path path() const;
    // The folder as an open descriptor, and the file's name in it; `close` tells whether the
    // caller closes the descriptor. Throws std::system_error.
    int openFolder(bool& close) const;
    const std::string& name() const { return name_; }

private:
    std::shared_ptr<const StateDirectory> directory_;
    std::filesystem::path folder_;
    std::string name_;
};

// How much a written file must survive. A crashed process leaves the page cache behind, so
// `crash` needs no flush; `powerLoss` flushes the file and its directory before returning (a
// few milliseconds each on a busy disk), for content that still matters after a reboot.
enum class StateFileSafety { powerLoss, crash };

// Throws std::system_error. The file gets `mode` whatever the umask.
void writeStateFile(const StateFilePlace& place, const std::string& content, mode_t mode = 0600,
                    StateFileSafety safety = StateFileSafety::powerLoss);
// None when the file does not exist; throws std::system_error on other failures. A link in place
// of the file is not followed.
std::optional<std::string> readStateFile(const StateFilePlace& place);
// Renames the file to its name with `suffix` added, in the same folder; false when that failed.
bool setStateFileAside(const StateFilePlace& place, const std::string& suffix) noexcept;

}  // namespace kelvo::tunnel
