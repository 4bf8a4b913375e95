// Tells on a serial queue when files another program may rewrite change: one of the named
// entries of the watched folders is written and closed, has a file renamed over it, or is made
// anew as a link (inotify on the folders, so a file renamed into place is seen as well as one
// written in place). A regular file made anew is reported once it is written and closed, never
// half written. Several changes read at once are reported once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/tunnel/ReadSource.h"
#include "Platform/tunnel/SerialQueue.h"

namespace kelvo::tunnel::linuxnet {

class FileWatch : public std::enable_shared_from_this<FileWatch> {
public:
    using Changed = std::function<void()>;

    // Watches each file's folder for the file's name. Throws std::system_error when a folder
    // cannot be watched.
    static std::shared_ptr<FileWatch> make(std::shared_ptr<SerialQueue> queue,
                                           const std::vector<std::filesystem::path>& files, Changed changed);
    ~FileWatch();

    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // No report starts after this returns on the queue; off the queue, one already running may
    // finish. Idempotent.
    void cancel();

private:
    struct Watched {
        int descriptor;
        std::filesystem::path folder;
        std::string name;
    };
    FileWatch(std::shared_ptr<SerialQueue> queue, Changed changed)
        : queue_(std::move(queue)), changed_(std::move(changed)) {}
    void readEvents();  // on the queue

    std::shared_ptr<SerialQueue> queue_;
    Changed changed_;
    int inotify_ = -1;
    std::vector<Watched> watched_;
    std::shared_ptr<ReadSource> source_;
    std::mutex mutex_;
    bool cancelled_ = false;
};

}  // namespace kelvo::tunnel::linuxnet
