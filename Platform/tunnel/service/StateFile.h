// Files of the service's state directory: written whole (a temporary file, flushed, then renamed
// over the old one) so a crash leaves either the old or the new content, never a mix.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kelvo::tunnel {

// Throws std::system_error. The file gets `mode` whatever the umask.
void writeStateFile(const std::filesystem::path& path, const std::string& content, mode_t mode = 0600);
// None when the file does not exist; throws std::system_error on other failures.
std::optional<std::string> readStateFile(const std::filesystem::path& path);

}  // namespace kelvo::tunnel
