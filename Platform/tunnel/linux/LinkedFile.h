// Where a symbolic link leads, found without trusting the folders on the way: the file's folder is
// reached by TrustedPathWalk (each link on the way read and followed by its own text, every folder
// checked as sshd's StrictModes checks), and the file at the end is never followed (a link there
// is refused when the file is read or written). The file may be written through the link only
// where root alone can change it; it may be read wherever it is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/tunnel/linux/UntrustedFile.h"

namespace kelvo::tunnel::linuxnet {

class LinkedFile {
public:
    // Where the link at `link` leads; none when `link` is not a symbolic link (or is gone).
    // Throws UntrustedFileRefused when the way cannot be followed (too many links, a part that
    // is not a folder), std::system_error when a folder on it cannot be opened.
    static std::optional<LinkedFile> open(const std::filesystem::path& link);
    // Where a link at `link` with the text `target` leads, whatever is at `link` now (a link that
    // was there and has been replaced since). Throws as open does.
    static LinkedFile leadingTo(const std::filesystem::path& link, const std::string& target);

    LinkedFile(LinkedFile&& other) noexcept;
    LinkedFile& operator=(LinkedFile&& other) noexcept;
    LinkedFile(const LinkedFile&) = delete;
    LinkedFile& operator=(const LinkedFile&) = delete;
    ~LinkedFile();

    // The link's own text.
    const std::string& target() const { return target_; }
    // The file it leads to, with the links on the way resolved (for messages and watching).
    const std::filesystem::path& path() const { return path_; }
    // Why somebody other than root can change the file; none when root alone can.
    const std::optional<std::string>& othersMayChange() const { return othersMayChange_; }

    // The file's content, up to `limit` (see readUntrustedFile); none when it or its folder does
    // not exist.
    std::optional<std::string> read(std::size_t limit = untrustedFileLimit) const;
    // Rewrites the file in place through a descriptor checked to be a regular file. Throws
    // UntrustedFileRefused where somebody other than root can change it, or it is not a regular
    // file; std::system_error when it cannot be written (or does not exist).
    void write(const std::string& content) const;

private:
    LinkedFile() = default;

    int folder_ = -1;  // the file's folder; -1 when a folder on the way does not exist
    std::string name_;
    std::string target_;
    std::filesystem::path path_;
    std::optional<std::string> othersMayChange_;
};

}  // namespace kelvo::tunnel::linuxnet
