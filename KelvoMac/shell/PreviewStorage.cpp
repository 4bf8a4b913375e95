#include "KelvoMac/shell/PreviewStorage.h"

#include <QDir>
#include <QFile>
#include <cstdlib>
#include <utility>

namespace kelvo {

namespace {
// Each variable pointed into the folder, with its subfolder's name.
constexpr std::pair<const char*, const char*> redirected[] = {
    {"KELVO_APP_GROUP_CONTAINER", "group"},
    {"XDG_CONFIG_HOME", "config"},
    {"XDG_DATA_HOME", "data"},
    {"XDG_CACHE_HOME", "cache"},
    {"XDG_STATE_HOME", "state"},
    {"TMPDIR", "tmp"},
};
}  // namespace

PreviewStorage::PreviewStorage() : folder_(QDir::tempPath() + QStringLiteral("/brindlevpn-preview-XXXXXX")) {
    if (!folder_.isValid()) return;
    // QTemporaryDir makes the folder for this user only (0700).
    const QDir folder(folder_.path());
    for (const auto& [variable, name] : redirected) {
        const QString path = folder.filePath(QString::fromLatin1(name));
        if (!folder.mkdir(QString::fromLatin1(name))) continue;
        ::setenv(variable, QFile::encodeName(path).constData(), 1);
    }
    // The desktop libraries' own settings (GSettings, which the desktop theme reads) stay in
    // memory: their usual store marks its place in the runtime folder.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
}

PreviewStorage::~PreviewStorage() = default;  // QTemporaryDir removes the folder and its contents

}  // namespace kelvo
