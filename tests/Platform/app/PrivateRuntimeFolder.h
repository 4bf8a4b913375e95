#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>
#include <optional>

namespace kelvo::test {

// Without XDG_RUNTIME_DIR (su, sudo, CI) Qt makes its runtime folder below the temporary folder
// and leaves it there. A test program without one gets a folder of its own (0700) instead, kept
// while the program runs and removed when it exits.
class PrivateRuntimeFolder {
public:
    PrivateRuntimeFolder() {
        if (qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")) return;
        folder_.emplace(QDir::tempPath() + QStringLiteral("/kelvo-runtime-XXXXXX"));
        if (folder_->isValid()) qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder_->path()));
    }
    ~PrivateRuntimeFolder() {
        if (folder_) qunsetenv("XDG_RUNTIME_DIR");
    }
    PrivateRuntimeFolder(const PrivateRuntimeFolder&) = delete;
    PrivateRuntimeFolder& operator=(const PrivateRuntimeFolder&) = delete;

private:
    std::optional<QTemporaryDir> folder_;
};

}  // namespace kelvo::test
