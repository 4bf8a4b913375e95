// Files of the service's state directory: written whole (a temporary file, flushed, then renamed
// over the old one) so a crash leaves either the old or the new content, never a mix.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kelvo::tunnel {

// How much a written file must survive. A crashed process leaves the page cache behind, so
// `crash` needs no flush; `powerLoss` flushes the file and its directory before returning (a
// few milliseconds each on a busy disk), for content that still matters after a reboot.
enum class StateFileSafety { powerLoss, crash };

// Throws std::system_error. The file gets `mode` whatever the umask.
void writeStateFile(const std::filesystem::path& path, const std::string& content, mode_t mode = 0600,
                    StateFileSafety safety = StateFileSafety::powerLoss);
// None when the file does not exist; throws std::system_error on other failures.
std::optional<std::string> readStateFile(const std::filesystem::path& path);

}  // namespace kelvo::tunnel
