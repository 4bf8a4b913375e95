/*
 * Finds where a symbolic link leads and keeps an open descriptor on the target's folder, so the
 * file is later read or written by name relative to that descriptor instead of by walking its path
 * again. open reads the link's text and hands it to leadingTo. leadingTo resolves a relative text
 * against the link's own folder, walks to the target's folder with TrustedPathWalk, and notes
 * whether anybody but root may change a folder on the way. read and write go through
 * readUntrustedFile and writeUntrustedFile with the held descriptor. write is refused when such a
 * note exists. The object owns the descriptor and can only be moved.
 */
#include "Platform/tunnel/linux/LinkedFile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "Platform/tunnel/linux/UntrustedFile.h"
#include "Platform/tunnel/service/TrustedPathWalk.h"

namespace kelvo::tunnel::linuxnet {

namespace {

// Takes its error code from the current errno, so a caller must set errno before calling; write
// sets ENOENT.
[[noreturn]] void failOnTheWay(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A link's text; none when the entry is no link (or is gone).
std::optional<std::string> linkText(const std::filesystem::path& link) {
    char buffer[PATH_MAX];
    const auto n = ::readlink(link.c_str(), buffer, sizeof buffer);
    // Any readlink failure gives none: EINVAL for an entry that is no link, ENOENT for one that is
    // gone. open then returns none.
    if (n < 0) return std::nullopt;
    // readlink does not terminate the text and silently cuts it at the buffer's size, so a result
    // that fills the whole buffer may be cut short and is refused.
    if (static_cast<std::size_t>(n) >= sizeof buffer) throw UntrustedFileRefused(link.string() + ": link too long");
    return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

std::optional<LinkedFile> LinkedFile::open(const std::filesystem::path& link) {
    auto text = linkText(link);
    if (!text) return std::nullopt;
    return leadingTo(link, *text);
}

LinkedFile LinkedFile::leadingTo(const std::filesystem::path& link, const std::string& target) {
    LinkedFile linked;
    linked.target_ = target;
    // The link's own folder is the configured place's, named by its path; a relative text goes on
    // from there.
    const std::filesystem::path leadsTo(target);
    // Example: a link at /etc/x/link with the text "../y/f" gives /etc/x/../y/f. The ".." stays in
    // the path handed to the walk.
    const auto file = leadsTo.is_absolute() ? leadsTo : std::filesystem::absolute(link).parent_path() / leadsTo;
    linked.name_ = file.filename().string();
    // A text ending in "/", "." or ".." names a folder: "dir/" has an empty filename, so it is
    // refused here before any folder is opened.
    if (linked.name_.empty() || linked.name_ == "." || linked.name_ == "..")
        throw UntrustedFileRefused(link.string() + " does not lead to a file");

    // Reading is allowed wherever the file is: the walk goes on past a folder others may change
    // and only notes it, and stops where a folder is missing.
    TrustedPathWalk walk(file.parent_path(), {.goOnWhenUntrusted = true, .lastMayBeLink = true});
    // A failure that carries an errno becomes std::system_error; one without becomes a refusal, as
    // the header promises.
    if (const auto& failure = walk.failure()) {
        const auto message = failure->path.string() + " " + failure->what;
        if (failure->error) throw std::system_error(failure->error, std::generic_category(), message);
        throw UntrustedFileRefused(message);
    }
    // Built from the folder the walk reached, so messages show the path with the links on the way
    // resolved.
    linked.path_ = walk.reached() / linked.name_;
    // A missing folder leaves folder_ at -1 and othersMayChange_ empty: read returns none and
    // write fails with ENOENT.
    if (walk.missing()) return linked;
    if (const auto& untrusted = walk.untrusted())
        linked.othersMayChange_ = untrusted->path.string() + " " + untrusted->what;
    // The walk hands its descriptor over; from here this object closes it in its destructor.
    linked.folder_ = walk.release();
    return linked;
}

// The moved-from object is left with -1, so its destructor closes nothing.
LinkedFile::LinkedFile(LinkedFile&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)),
      name_(std::move(other.name_)),
      target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      othersMayChange_(std::move(other.othersMayChange_)) {}

LinkedFile& LinkedFile::operator=(LinkedFile&& other) noexcept {
    if (this != &other) {
        // The old descriptor is closed before the other's is taken; the self check keeps a
        // self-move from closing its own.
        if (folder_ >= 0) ::close(folder_);
        folder_ = std::exchange(other.folder_, -1);
        name_ = std::move(other.name_);
        target_ = std::move(other.target_);
        path_ = std::move(other.path_);
        othersMayChange_ = std::move(other.othersMayChange_);
    }
    return *this;
}

LinkedFile::~LinkedFile() {
    if (folder_ >= 0) ::close(folder_);
}

std::optional<std::string> LinkedFile::read(std::size_t limit) const {
    if (folder_ < 0) return std::nullopt;
    return readUntrustedFile(folder_, name_, path_, limit);
}

void LinkedFile::write(const std::string& content) const {
    // Checked before the missing-folder case. Both come from leadingTo: either the walk reached
    // the folder, or it stopped at a missing one with no note set.
    if (othersMayChange_)
        throw UntrustedFileRefused(path_.string() + " is not written through a link: " + *othersMayChange_);
    if (folder_ < 0) {
        errno = ENOENT;
        failOnTheWay("cannot write " + path_.string());
    }
    writeUntrustedFile(folder_, name_, path_, content);
}

}  // namespace kelvo::tunnel::linuxnet
