// Reading and writing a file somebody other than root may control (resolv.conf and what its link
// leads to) on a queue that must never wait: the file is opened without following a link in its
// last component and without waiting (a FIFO opens at once), checked on the open descriptor to be
// a regular file, and read only up to a bound; a write goes through the very descriptor that was
// checked. Whatever is not such a file is refused with the reason.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelvo::tunnel::linuxnet {

// Larger than any resolv.conf; a file past it is refused, not read.
constexpr std::size_t untrustedFileLimit = 64 * 1024;

// The file is not one the service reads or writes: the message names it and says why.
class UntrustedFileRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file `name` in the open folder `folder` (`shown` names it in messages). None when it does
// not exist. Throws UntrustedFileRefused for a link, anything but a regular file, or a file
// larger than `limit`; std::system_error when it cannot be read.
std::optional<std::string> readUntrustedFile(int folder, const std::string& name, const std::filesystem::path& shown,
                                             std::size_t limit = untrustedFileLimit);
// The same for a path whose folders are root's (the folder is opened by its path).
std::optional<std::string> readUntrustedFile(const std::filesystem::path& path, std::size_t limit = untrustedFileLimit);

// Replaces the content of the existing regular file `name` in `folder`, in place. Throws
// UntrustedFileRefused for a link or anything but a regular file, std::system_error when it
// cannot be written.
void writeUntrustedFile(int folder, const std::string& name, const std::filesystem::path& shown,
                        const std::string& content);
void writeUntrustedFile(const std::filesystem::path& path, const std::string& content);

}  // namespace kelvo::tunnel::linuxnet
