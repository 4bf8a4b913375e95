#include "Platform/app/Resources.h"

#include <QFile>
#include <QString>

namespace kelvo {

std::optional<Bytes> QtResourceLoader::load(const std::string& name) const {
    // Names are plain file names; nothing may climb out of the prefix.
    if (name.empty() || name.find("..") != std::string::npos) return std::nullopt;
    QFile file(QString::fromStdString(prefix_ + name));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    auto bytes = file.readAll();
    return Bytes(bytes.begin(), bytes.end());
}

std::optional<Bytes> MemoryResourceLoader::load(const std::string& name) const {
    auto it = resources_.find(name);
    if (it == resources_.end()) return std::nullopt;
    return it->second;
}

}  // namespace kelvo
