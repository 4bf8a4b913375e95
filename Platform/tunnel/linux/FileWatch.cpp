/*
 * Watches each file's folder through one nonblocking inotify descriptor, read by a ReadSource on
 * the queue. make adds the watches and hands the closing of the descriptor to the source's cancel
 * handler. readEvents drains the pending events, matches them by watch descriptor and name, and
 * calls changed_ once per drain unless cancel ran first.
 */
#include "Platform/tunnel/linux/FileWatch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kelvo::tunnel::linuxnet {

std::shared_ptr<FileWatch> FileWatch::make(std::shared_ptr<SerialQueue> queue,
                                           const std::vector<std::filesystem::path>& files, Changed changed) {
    // Plain new, because make_shared cannot reach the private constructor.
    std::shared_ptr<FileWatch> watch(new FileWatch(std::move(queue), std::move(changed)));
    watch->inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch->inotify_ < 0) throw std::system_error(errno, std::generic_category(), "inotify");
    for (const auto& file : files) {
        auto folder = file.parent_path();
        if (folder.empty()) folder = ".";
        // A folder watched twice gets the same descriptor back: each name is kept beside it.
        int descriptor =
            ::inotify_add_watch(watch->inotify_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR);
        // A throw here leaves source_ unset, so the destructor closes the inotify descriptor
        // itself.
        if (descriptor < 0) throw std::system_error(errno, std::generic_category(), "cannot watch " + folder.string());
        watch->watched_.push_back({descriptor, folder, file.filename().string()});
    }
    watch->source_ = ReadSource::make(watch->queue_, watch->inotify_);
    if (!watch->source_) throw std::system_error(EBADF, std::generic_category(), "inotify");
    std::weak_ptr<FileWatch> weak = watch;
    // A weak pointer keeps the handler, which the source holds, from keeping the watch alive.
    watch->source_->setEventHandler([weak] {
        if (auto self = weak.lock()) self->readEvents();
    });
    watch->source_->setCancelHandler([fd = watch->inotify_] { ::close(fd); });
    watch->source_->resume();
    return watch;
}

FileWatch::~FileWatch() {
    // With a source, its cancel handler closes the descriptor, so it is not closed here as well.
    if (source_)
        source_->cancel();
    else if (inotify_ >= 0)
        ::close(inotify_);
}

void FileWatch::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (source_) source_->cancel();
}

void FileWatch::readEvents() {
    alignas(inotify_event) char buffer[16 * 1024];
    bool matched = false;
    for (;;) {
        auto n = ::read(inotify_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Each event is its fixed header followed by len bytes of name, so the next event
            // starts there.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                matched = true;  // events were lost: look anyway
                continue;
            }
            // An event without a name is about the folder itself.
            if (!event->len) continue;
            const std::string name(event->name);
            for (const auto& watched : watched_) {
                if (watched.descriptor != event->wd || watched.name != name) continue;
                if (event->mask & IN_CREATE) {
                    // A regular file made anew is still empty: its close after writing reports it.
                    struct stat info {};
                    if (::lstat((watched.folder / name).c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) continue;
                }
                matched = true;
            }
        }
    }
    source_->markEmptied();
    if (!matched) return;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
    }
    // Called outside the lock, so changed_ may call cancel without deadlocking on mutex_.
    changed_();
}

}  // namespace kelvo::tunnel::linuxnet
